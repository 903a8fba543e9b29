// The operations around the program itself: its arguments, its own path, the command lines it
// gives children on Windows, and where the tools it runs are looked for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/exepath.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/startup.h"
#include "platform/tempdir.h"
#include "platform/threads.h"
#include "platform/toolplaces.h"

namespace ferroglyph::platform {
namespace {

bool onWindows() { return std::string_view(PathSeparators).find('\\') != std::string_view::npos; }

TEST(QuoteWindowsArg, GivesTheRuntimeParserBackEachArgument) {
  // Each row: an argument, and how it must appear on the command line. The C runtime reads
  // 2n backslashes before a quote as n and the quote as a delimiter, 2n+1 as n and a literal
  // quote, and backslashes anywhere else literally.
  struct Case {
    const char* name;
    std::string arg, quoted;
  } cases[] = {
      {"plain", "ffmpeg", "ffmpeg"},
      {"empty", "", "\"\""},
      {"blank inside", "two words", "\"two words\""},
      {"tab inside", "a\tb", "\"a\tb\""},
      {"quote inside", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"quote alone needs quoting", "a\"b", "\"a\\\"b\""},
      {"backslashes not before a quote stand", "C:\\dir\\file", "C:\\dir\\file"},
      {"backslash before a quote", "a\\\"b", "\"a\\\\\\\"b\""},
      {"trailing backslash in a quoted argument", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"two trailing backslashes", "x y\\\\", "\"x y\\\\\\\\\""},
      {"filter text", "scale=1080:-2,format=gray", "scale=1080:-2,format=gray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted);
  }
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\ffmpeg.exe", {"-i", "my video.mp4", ""}),
            "\"C:\\Program Files\\ffmpeg.exe\" -i \"my video.mp4\" \"\"");
}

TEST(ExecutablePath, IsTheAbsolutePathOfThisTestProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(PathFromUtf8(*p).is_absolute()) << *p;
  EXPECT_NE(Utf8FromPath(PathFromUtf8(*p).filename()).find("platform"), std::string::npos) << *p;
  auto info = Stat(*p);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Kind, FileKind::Regular);
}

TEST(Arguments, AreEverythingAfterTheProgramName) {
  if (onWindows()) {
    GTEST_SKIP() << "on Windows the arguments come from the process's own UTF-16 command line, "
                    "not from argv";
  }
  char prog[] = "ferroglyph", a[] = "seal", b[] = "-in", c[] = "caf\xc3\xa9 file";
  char* argv[] = {prog, a, b, c, nullptr};
  EXPECT_EQ(Arguments(4, argv), (std::vector<std::string>{"seal", "-in", "caf\xc3\xa9 file"}));
  EXPECT_EQ(Arguments(1, argv), std::vector<std::string>{});
}

TEST(ToolPlaces, EveryPlaceIsAbsoluteOrUnderAVariable) {
  // A place that is neither would be searched relative to the current directory.
  for (const auto& list : {FFmpegPlaces(), YtdlpPlaces()}) {
    ASSERT_FALSE(list.Dirs.empty());
    ASSERT_FALSE(list.Patterns.empty());
    for (const auto* places : {&list.Dirs, &list.Patterns}) {
      for (const auto& p : *places) {
        ASSERT_FALSE(p.Elems.empty());
        SCOPED_TRACE(p.Elems.front());
        if (p.Env.empty()) {
          const std::string& first = p.Elems.front();
          bool absolute = onWindows() ? first.size() > 2 && first[1] == ':' : first.front() == '/';
          EXPECT_TRUE(absolute);
        }
      }
    }
  }
}

TEST(ThreadSetting, TakesAWholeNumberFromOneTo64) {
  struct Case {
    std::string_view text;
    std::optional<size_t> want;
  } cases[] = {
      {"1", 1},
      {"3", 3},
      {"64", 64},
      {"0", std::nullopt},
      {"65", std::nullopt},
      {"", std::nullopt},
      {"-2", std::nullopt},
      {"4x", std::nullopt},
      {" 4", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseThreadSetting(c.text), c.want) << c.text;
}

// Setting, emptying and removing a variable, as GetEnv then sees it, in text outside ASCII;
// names the system cannot hold are refused.
TEST(Environment, SetEmptyAndUnsetAreWhatGetEnvSees) {
  const std::string name = "FG_ENV_TEST_\xC3\xA9";  // é
  ASSERT_TRUE(UnsetEnv(name));
  EXPECT_EQ(GetEnv(name), std::nullopt);
  ASSERT_TRUE(SetEnv(name, "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"));  // grüß €
  EXPECT_EQ(GetEnv(name), "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC");
  ASSERT_TRUE(SetEnv(name, ""));
  EXPECT_EQ(GetEnv(name), "");
  ASSERT_TRUE(UnsetEnv(name));
  EXPECT_EQ(GetEnv(name), std::nullopt);
  EXPECT_TRUE(UnsetEnv(name));  // already unset
  for (const std::string bad : {"", "A=B"}) {
    auto st = SetEnv(bad, "x");
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Message().starts_with("setenv " + bad)) << st.error().Message();
  }
}

}  // namespace
}  // namespace ferroglyph::platform
