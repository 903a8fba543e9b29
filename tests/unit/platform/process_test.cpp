/*
 * Runs real programs from /bin through Process and checks what comes back: exit status, captured
 * text, piped bytes, and what happens on cancellation or destruction. A Command describes the
 * child, Start launches it under a CancelToken, and Wait gives the outcome; ExitCode, Stdout and
 * Stderr are read here only after Wait. With Output::Pipe the test itself moves the bytes through
 * Write and Read, and CloseStdin is what lets the child see the end of its input. The tests share
 * no state except the process's own children and descriptors, which two of them inspect.
 */
#include "platform/process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ferroglyph::platform {
namespace {

Command sh(const std::string& script, Output out = Output::Discard, bool stdinPipe = false) {
  Command c;
  c.Path = "/bin/sh";
  c.Args = {"-c", script};
  c.Stdout = out;
  c.StdinPipe = stdinPipe;
  return c;
}

TEST(Process, ExitStatusAndStandardError) {
  struct Case {
    std::string script;
    // This is the whole message, compared exactly. A child ended by a signal has no exit status,
    // so its code is -1 and the message names the signal instead; $$ in the script is the shell's
    // own process id, so the shell ends itself.
    std::string wantErr;  // empty: success
    int wantCode;
    std::string wantStderr;
  } cases[] = {
      {"echo oops >&2", "", 0, "oops\n"},
      {"echo bad >&2; exit 3", "exit status 3", 3, "bad\n"},
      {"kill -TERM $$", "signal: terminated", -1, ""},
  };
  CancelToken never;
  for (const auto& c : cases) {
    Process p(sh(c.script));
    ASSERT_TRUE(p.Start(never)) << c.script;
    Status st = p.Wait();
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << c.script;
    } else {
      ASSERT_FALSE(st) << c.script;
      EXPECT_EQ(st.error().Message(), c.wantErr);
    }
    EXPECT_EQ(p.ExitCode(), c.wantCode) << c.script;
    EXPECT_EQ(p.Stderr(), c.wantStderr) << c.script;
  }
}

TEST(Process, StartFailures) {
  CancelToken never;
  Process missing(Command{"/nonexistent/tool", {}, "", false, Output::Discard});
  Status st = missing.Start(never);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "starting /nonexistent/tool: no such file or directory");

  CancelToken fired;
  // The token is cancelled before Start, so the command, which would succeed if run, must be
  // refused with ErrCancelled.
  fired.Cancel();
  Process refused(sh("exit 0"));
  st = refused.Start(fired);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCancelled));
}

TEST(Process, WorkingDirectoryAndNullStdin) {
  // cat reads the null device and ends at once; pwd shows the directory.
  Command c = sh("pwd; cat", Output::Capture);
  c.Dir = "/tmp";
  Process p(c);
  CancelToken never;
  ASSERT_TRUE(p.Start(never));
  ASSERT_TRUE(p.Wait());
  EXPECT_EQ(p.Stdout(), "/tmp\n");
}

TEST(Process, PipesStdinToStdoutWhileTheyRunTogether) {
  std::vector<uint8_t> data(3 << 20);
  // The values depend on position beyond the 256-byte cycle of i * 31: byte 0 is 0, and byte 7936
  // (31 * 256) is 1 because i / 7919 has stepped once. Blocks that arrive out of order therefore
  // show in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 7919);
  Process p(Command{"/bin/cat", {}, "", true, Output::Pipe});
  CancelToken never;
  ASSERT_TRUE(p.Start(never));
  Status wrote;
  // Writing needs its own thread. The 3 MiB exceed what the pipes hold, so without a reader cat
  // would block on its output, stop reading its input, and Write would never finish. CloseStdin
  // then ends cat's input, which makes Read return 0 below.
  std::thread writer([&] {
    wrote = p.Write(data);
    p.CloseStdin();
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(100000);
  for (;;) {
    auto n = p.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  // The join comes before wrote is looked at, since the writer thread assigns it.
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(p.Wait());
  EXPECT_EQ(got, data);
}

TEST(Process, CapturesLargeStdoutAndStderrAtOnce) {
  // Both streams exceed a pipe's buffer: each must be drained while the other fills.
  Process p(sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; head -c 5 /dev/zero",
               Output::Capture));
  CancelToken never;
  ASSERT_TRUE(p.Start(never));
  ASSERT_TRUE(p.Wait());
  // 300000 bytes from the first head plus 5 from the last, which are written only after standard
  // error has taken its 200000.
  EXPECT_EQ(p.Stdout().size(), 300005u);
  EXPECT_EQ(p.Stderr().size(), 200000u);
}

TEST(Process, CancelKillsTheChild) {
  Process p(Command{"/bin/sleep", {"30"}, "", false, Output::Discard});
  CancelToken cancel;
  ASSERT_TRUE(p.Start(cancel));
  // Wait blocks this thread, so the cancellation has to come from another one, long before the 30
  // seconds of sleep are over.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Cancel();
  });
  Status st = p.Wait();
  canceller.join();
  ASSERT_FALSE(st);
  // Wait reports how the child ended, not why; the reason, ErrCancelled, is read from the token.
  EXPECT_EQ(st.error().Message(), "signal: killed");
  EXPECT_TRUE(cancel.Cancelled());
  EXPECT_TRUE(cancel.Err().error().Is(ErrCancelled));
}

TEST(Process, DestructorKillsAndReapsAChildNotWaitedFor) {
  CancelToken never;
  {
    // The inner scope destroys p without a Wait. With WNOHANG, waitpid gives 0 for a running child
    // and a pid for an unreaped one, so -1 means that this test process has no children at all,
    // including from earlier tests.
    Process p(Command{"/bin/sleep", {"30"}, "", true, Output::Pipe});
    ASSERT_TRUE(p.Start(never));
  }
  // The child was reaped: there is no child left to wait for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, ChildThatExitsEarlyMakesWritesFailInsteadOfKillingUs) {
  Process p(sh("exit 0", Output::Discard, true));
  CancelToken never;
  ASSERT_TRUE(p.Start(never));
  // 8 MiB cannot fit in the pipe's buffer, so Write cannot finish before the shell, which reads
  // nothing, has exited.
  std::vector<uint8_t> data(8 << 20, 'x');
  Status st = p.Write(data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "writing to the child process: broken pipe");
  EXPECT_TRUE(p.Wait());
  // SIGPIPE ends a process by default. One that was merely blocked during the write would still be
  // pending here and would strike once unblocked.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Lists the descriptors ls itself holds, since /proc/self is resolved by the process that opens
// it. A leaked pipe end would appear as an extra number. EXPECT is used because ASSERT cannot
// return from a function with a result.
std::string childDescriptors() {
  Process p(Command{"/bin/ls", {"/proc/self/fd"}, "", false, Output::Capture});
  CancelToken never;
  EXPECT_TRUE(p.Start(never));
  EXPECT_TRUE(p.Wait());
  return p.Stdout();
}

TEST(Process, PipesAreNotInheritedByOtherChildren) {
  std::string before = childDescriptors();
  // cat holds its pipes while ls runs; with leaked pipes it would also hold its own stdin's
  // write end and never end, so it is stopped by the token rather than by end of input.
  CancelToken stop;
  Process cat(Command{"/bin/cat", {}, "", true, Output::Pipe});
  ASSERT_TRUE(cat.Start(stop));
  EXPECT_EQ(childDescriptors(), before);
  stop.Cancel();
}

}  // namespace
}  // namespace ferroglyph::platform
