// Child processes on Windows, with the system's own command interpreter as the child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/tempdir.h"

namespace ferroglyph::platform {
namespace {

std::string cmdExe() { return GetEnv("SystemRoot").value_or("C:\\windows") + "\\system32\\cmd.exe"; }

TEST(ProcessWindows, ExitStatusAndCapturedOutput) {
  struct Case {
    const char* name;
    std::string script;
    std::string wantErr;  // empty: success
    int wantCode;
    std::string wantStdout;
  } cases[] = {
      {"success with output", "echo hello", "", 0, "hello\r\n"},
      {"a failing exit status", "exit 3", "exit status 3", 3, ""},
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
