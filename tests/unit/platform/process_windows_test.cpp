// Child processes on Windows, with the system's own command interpreter as the child.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/tempdir.h"

namespace ferroglyph::platform {
namespace {

std::string system32() { return GetEnv("SystemRoot").value_or("C:\\windows") + "\\system32\\"; }
std::string cmdExe() { return system32() + "cmd.exe"; }

Command cmd(const std::string& script, Output out = Output::Discard, bool stdinPipe = false) {
  return Command{cmdExe(), {"/c", script}, "", stdinPipe, out};
}

// A command interpreter that never ends by itself, and holds its standard error open.
const char* kForever = "for /l %i in (0,0,1) do @rem";

// find copies the lines of its standard input that contain the text it is given.
Command findX(Output out = Output::Pipe) {
  return Command{system32() + "find.exe", {"x"}, "", true, out};
}

// The processes whose parent is this one, still running.
std::vector<DWORD> ourChildren() {
  std::vector<DWORD> pids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID == GetCurrentProcessId()) pids.push_back(e.th32ProcessID);
  }
  CloseHandle(snap);
  return pids;
}

TEST(ProcessWindows, ExitStatusAndCapturedOutput) {
  struct Case {
    const char* name;
    std::string script;
    std::string wantErr;  // empty: success
    int wantCode;
    std::string wantStdout, wantStderr;
  } cases[] = {
      {"success with output", "echo hello", "", 0, "hello\r\n", ""},
      {"a failing exit status", "exit 3", "exit status 3", 3, "", ""},
      {"standard error beside output", "echo out& echo oops>&2", "", 0, "out\r\n", "oops\r\n"},
      {"standard error of a failure", "echo bad>&2& exit 3", "exit status 3", 3, "", "bad\r\n"},
  };
  CancelToken never;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(Command{cmdExe(), {"/c", c.script}, "", false, Output::Capture});
    ASSERT_TRUE(p.Start(never));
    Status st = p.Wait();
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantErr);
    }
    EXPECT_EQ(p.ExitCode(), c.wantCode);
    EXPECT_EQ(p.Stdout(), c.wantStdout);
    EXPECT_EQ(p.Stderr(), c.wantStderr);
  }
}

TEST(ProcessWindows, UnsetVariablesDoNotReachTheChild) {
  ASSERT_EQ(_putenv_s("FG_SECRET_FOR_TEST", "hunter2"), 0);
  struct Case {
    const char* name;
    std::vector<std::string> unset;
    std::string want;
  } cases[] = {
      {"inherited", {}, "hunter2\r\n"},
      {"withheld, named in other letter case", {"fg_secret_for_test"}, "%FG_SECRET_FOR_TEST%\r\n"},
  };
  CancelToken never;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd{cmdExe(), {"/c", "echo %FG_SECRET_FOR_TEST%"}, "", false, Output::Capture};
    cmd.UnsetEnv = c.unset;
    Process p(cmd);
    ASSERT_TRUE(p.Start(never));
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.Stdout(), c.want);
  }
}

TEST(ProcessWindows, StartFailuresAndAFiredToken) {
  CancelToken never;
  Process missing(Command{"C:\\nonexistent\\tool.exe", {}, "", false, Output::Discard});
  Status st = missing.Start(never);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("starting C:\\nonexistent\\tool.exe: ", 0), 0u)
      << st.error().Message();

  CancelToken fired;
  fired.Cancel();
  Process refused(Command{cmdExe(), {"/c", "exit 0"}, "", false, Output::Discard});
  st = refused.Start(fired);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCancelled));
}

TEST(ProcessWindows, WorkingDirectoryAndNullStdin) {
  // set /p reads a line from the null device and ends at once; cd shows the directory.
  auto dir = TempDir::Make("fg-process-test-");
  ASSERT_TRUE(dir) << dir.error().Message();
  Command c = cmd("set /p v=& cd", Output::Capture);
  c.Dir = dir->Path();
  Process p(c);
  CancelToken never;
  ASSERT_TRUE(p.Start(never));
  ASSERT_TRUE(p.Wait());
  EXPECT_EQ(p.Stdout(), dir->Path() + "\r\n");
}

TEST(ProcessWindows, PipesStdinToStdoutWhileTheyRunTogether) {
  // 512 KiB of lines, each with an x, many times what the pipes hold: find copies them back
  // while they are still being written.
  std::string text;
  for (size_t i = 0; text.size() < (512u << 10); ++i) {
    text += "x " + std::to_string(i * 7919 % 1000003) +
            std::string(200, static_cast<char>('a' + i % 26)) + "\r\n";
  }
  Process p(findX());
  CancelToken never;
  ASSERT_TRUE(p.Start(never));
  Status wrote;
  std::thread writer([&] {
    wrote = p.Write(AsBytes(text));
    p.CloseStdin();
  });
  std::string got;
  std::vector<uint8_t> buf(100000);
  for (;;) {
    auto n = p.Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  writer.join();
  EXPECT_TRUE(wrote) << wrote.error().Message();
  EXPECT_TRUE(p.Wait());
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

TEST(ProcessWindows, CapturesLargeStdoutAndStderrAtOnce) {
  // Both streams exceed a pipe's buffer, written in turns: each must be drained while the
  // other fills.
  const std::string out(200, 'o'), err(200, 'e');
  Process p(
      Command{cmdExe(),
              {"/q", "/c", "for /l %i in (1,1,600) do (echo " + out + "& echo " + err + ">&2)"},
              "",
              false,
              Output::Capture});
  CancelToken never;
  ASSERT_TRUE(p.Start(never));
  ASSERT_TRUE(p.Wait());
  std::string wantOut, wantErr;
  for (int i = 0; i < 600; ++i) wantOut += out + "\r\n", wantErr += err + "\r\n";
  EXPECT_TRUE(p.Stdout() == wantOut) << p.Stdout().size() << " bytes";
  EXPECT_TRUE(p.Stderr() == wantErr) << p.Stderr().size() << " bytes";
}

TEST(ProcessWindows, CancelKillsTheChildAndItsChildren) {
  // The child starts a command interpreter of its own that says so and then never ends, holding
  // the child's standard output and error: Wait returns only once the job has killed both.
  Process p(cmd(cmdExe() + " /c echo started^& " + kForever, Output::Pipe));
  CancelToken cancel;
  ASSERT_TRUE(p.Start(cancel));
  std::string said;
  std::vector<uint8_t> buf(64);
  while (said.find('\n') == std::string::npos) {
    auto n = p.Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_NE(*n, 0u) << said;
    said.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(said, "started\r\n");
  cancel.Cancel();
  Status st = p.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");
  EXPECT_EQ(p.ExitCode(), -1);
  EXPECT_EQ(ourChildren(), std::vector<DWORD>{});
}

TEST(ProcessWindows, DestructorKillsAChildNotWaitedFor) {
  CancelToken never;
  {
    Process p(Command{cmdExe(), {"/c", kForever}, "", true, Output::Pipe});
    ASSERT_TRUE(p.Start(never));
    EXPECT_EQ(ourChildren().size(), 1u);
  }
  EXPECT_EQ(ourChildren(), std::vector<DWORD>{});
}

TEST(ProcessWindows, ChildThatExitsEarlyMakesWritesFail) {
  Process p(cmd("exit 0", Output::Discard, true));
  CancelToken never;
  ASSERT_TRUE(p.Start(never));
  std::vector<uint8_t> data(8 << 20, 'x');
  Status st = p.Write(data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "writing to the child process: broken pipe");
  EXPECT_TRUE(p.Wait());
}

TEST(ProcessWindows, PipesAreNotInheritedByOtherChildren) {
  // find holds its pipes while another child starts. Had that child inherited our end of
  // find's standard input, find would not see the end of its input while the other runs, and
  // its Wait would never return.
  Process find(findX(Output::Capture));
  CancelToken never;
  ASSERT_TRUE(find.Start(never));
  ASSERT_TRUE(find.Write(AsBytes(std::string("x\r\n"))));
  CancelToken stop;
  Process other(cmd(kForever));
  ASSERT_TRUE(other.Start(stop));
  find.CloseStdin();
  EXPECT_TRUE(find.Wait());
  EXPECT_EQ(find.Stdout(), "x\r\n");
  stop.Cancel();
  Status st = other.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");
}

// cmd.exe would run a batch file with its own parsing of the arguments; the process layer
// refuses to start one, whatever the letter case of its extension and whatever trailing dots or
// blanks (which Windows drops) follow it. A script that ran would leave a file behind.
TEST(ProcessWindows, BatchFilesAreRefused) {
  auto dir = TempDir::Make("fg-process-test-");
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::filesystem::path base = PathFromUtf8(dir->Path());
  const std::string marker = Utf8FromPath(base / "ran");
  const char* names[] = {"tool.bat", "tool.cmd", "TOOL.BAT", "Tool.Cmd", "tool.bat.", "tool.cmd ",
                         "tool.cmd. ."};
  CancelToken never;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string script = Utf8FromPath(base / name);
    std::ofstream(PathFromUtf8(script), std::ios::binary)
        << "@echo off\r\necho ran > \"" << marker << "\"\r\n";
    Process p(Command{script, {"x & echo injected"}, "", false, Output::Capture});
    Status st = p.Start(never);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "starting " + script +
                                        ": batch files are not run: cmd.exe would read their "
                                        "arguments as commands");
    EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(marker)));
  }
}

}  // namespace
}  // namespace ferroglyph::platform
