/*
 * Checks how an external program is found: the entries of PATH first, then fixed directories, then
 * directories matched by glob patterns. Each LocateTest builds its own tree of dummy files in a
 * temporary directory and points PATH into it, so programs installed on the machine do not affect
 * the result. The remaining tests cover the pieces underneath, name matching and path joining.
 * PATH and the current directory belong to the whole process, so a test that changes them has to
 * put them back.
 */
#include "tools/locate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/lookpath.h"
#include "platform/tempdir.h"

namespace ferroglyph::tools {
namespace {

namespace fs = std::filesystem;

// The system's path separator, and the one between the entries of PATH.
const char kSep = platform::PathSeparators[0];
const char kListSep = kSep == '\\' ? ';' : ':';
bool onWindows() { return kSep == '\\'; }

// The file Locate("tool", ...) looks for.
const std::string kTool = std::string("tool") + platform::ExeSuffix;

// A path written with '/' in the system's own spelling.
std::string native(std::string p) {
  std::replace(p.begin(), p.end(), '/', kSep);
  return p;
}

// A temporary directory, with PATH saved and restored around each test.
class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDir::Make("fg-tools-");
    ASSERT_TRUE(made) << made.error().Message();
    tmp_.emplace(std::move(*made));
    root_ = tmp_->Path();
    savedPath_ = platform::GetEnv("PATH");
  }
  // An unset PATH and an empty one are different states, so a variable that was absent is removed
  // again, not set to "".
  void TearDown() override {
    if (savedPath_) {
      EXPECT_TRUE(platform::SetEnv("PATH", *savedPath_));
    } else {
      EXPECT_TRUE(platform::UnsetEnv("PATH"));
    }
    tmp_.reset();
  }
  // root/rel in the system's spelling.
  std::string at(const std::string& rel) const { return root_ + kSep + native(rel); }
  // Creates root/rel as a file (mode 0755, or 0644), with its parent directories.
  std::string file(const std::string& rel, bool executable = true) {
    fs::path p = platform::PathFromUtf8(at(rel));
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is written and closed before its mode is set on the
    // next line.
    std::ofstream(p) << "stand-in\n";
    // Sets the mode outright, so the process's umask has no say in whether the file is executable.
    fs::permissions(p, static_cast<fs::perms>(executable ? 0755 : 0644));
    return at(rel);
  }
  // An existing directory is fine, so this also serves to get the path of one that file() has
  // already made.
  std::string dir(const std::string& rel) {
    fs::create_directories(platform::PathFromUtf8(at(rel)));
    return at(rel);
  }
  // A failed ASSERT here returns only from this helper. The test records the failure but goes on.
  void setPath(const std::string& value) { ASSERT_TRUE(platform::SetEnv("PATH", value)); }

  std::optional<platform::TempDir> tmp_;
  std::string root_;
  std::optional<std::string> savedPath_;
};

// The tool exists in all three kinds of place, and each later lookup takes one away: first PATH
// points to an empty directory, then the fixed directory is left out. Each answer thus shows which
// source ranks next.
TEST_F(LocateTest, SearchPathComesFirstThenDirectoriesThenPatterns) {
  std::string onPath = file("path/" + kTool);
  std::string inDir = file("fixed/" + kTool);
  file("pkgs/a-Tool-1/v1/bin/" + kTool);
  setPath(dir("path"));
  std::vector<std::string> dirs{dir("empty"), dir("fixed")};
  std::vector<std::string> pats{at("pkgs/*Tool*/*/bin")};

  auto r = Locate("tool", dirs, pats);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, onPath);

  setPath(dir("empty"));
  r = Locate("tool", dirs, pats);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, inDir);

  r = Locate("tool", {dir("empty")}, pats);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, at("pkgs/a-Tool-1/v1/bin/" + kTool));
}

TEST_F(LocateTest, PathEntriesThroughTheCurrentDirectoryAreNeverUsed) {
  file("cwd/" + kTool);
  file("cwd/rel/" + kTool);
  std::string fallback = file("fixed/" + kTool);
  fs::path saved = fs::current_path();
  fs::current_path(platform::PathFromUtf8(at("cwd")));
  // On POSIX this is ":.:rel", an empty entry, "." and a relative name. The first two would find
  // cwd/tool and the third cwd/rel/tool, so reaching the fixed directory proves that all three
  // were passed over.
  setPath(std::string() + kListSep + "." + kListSep + "rel");
  auto r = Locate("tool", {at("fixed")}, {});
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would run in the wrong directory.
  fs::current_path(saved);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fallback);
}

TEST_F(LocateTest, NonExecutableOnPathIsSkippedButCountsInADirectory) {
  if (onWindows()) {
    GTEST_SKIP() << "Windows has no execute permission: a file named like a program is one";
  }
  std::string plain = file("plain/" + kTool, false);
  // PATH and the directory list name the same place, so the only difference between the two steps
  // is the permission test.
  setPath(dir("plain"));
  auto r = Locate("tool", {dir("plain")}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, plain);  // found by the directory step, which does not test permission
}

TEST_F(LocateTest, DirectoryNamedLikeTheToolIsSkipped) {
  dir("first/" + kTool);
  std::string real = file("second/" + kTool);
  setPath(dir("empty"));
  auto r = Locate("tool", {at("first"), at("second")}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, real);
}

// The files are created out of order, so creation order cannot give the answer. 0-Tool-0 sorts
// first but holds only a directory of the tool's name, a-Tool-2 comes before b-Tool-1, and within
// it y comes before z.
TEST_F(LocateTest, PatternMatchesAreTriedInLexicalOrder) {
  file("pkgs/b-Tool-1/x/bin/" + kTool);
  file("pkgs/a-Tool-2/z/bin/" + kTool);
  file("pkgs/a-Tool-2/y/bin/" + kTool);
  dir("pkgs/0-Tool-0/w/bin/" + kTool);  // a directory, skipped
  file("pkgs/other/v/bin/" + kTool);    // does not match the package pattern
  setPath(dir("empty"));
  auto r = Locate("tool", {}, {at("pkgs/*Tool*/*/bin")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, at("pkgs/a-Tool-2/y/bin/" + kTool));
}

TEST_F(LocateTest, NotFoundNamesEveryPlace) {
  setPath(dir("empty"));
  struct Case {
    std::vector<std::string> dirs, pats;
    // Directories are listed before patterns, as they were given. The malformed pattern "/no/[y"
    // matches nothing and is still named, and it does not replace the "not installed" error with
    // one of its own.
    std::string where;
  } cases[] = {
      {{"/no/a", "/no/b"}, {"/no/*x*", "/no/[y"}, "/no/a, /no/b, /no/*x*, /no/[y"},
      {{}, {"/no/*x*"}, "/no/*x*"},
      {{"/no/a"}, {}, "/no/a"},
  };
  for (const auto& c : cases) {
    auto r = Locate("ghost", c.dirs, c.pats);
    ASSERT_FALSE(r);
    const std::string ghost = std::string("ghost") + platform::ExeSuffix;
    EXPECT_EQ(r.error().Name, ghost);
    EXPECT_EQ(r.error().Where, c.where);
    EXPECT_EQ(r.error().Error(), ghost + " not installed: looked in PATH and " + c.where);
    EXPECT_TRUE(r.error().Is(ErrNotInstalled));
    // Another kind created with this text does not match: kinds are not compared by their wording.
    EXPECT_FALSE(r.error().Is(Error::Kind("not installed")));
    Error e = r.error().AsError();
    EXPECT_EQ(e.Message(), r.error().Error());
    EXPECT_TRUE(e.Is(ErrNotInstalled));
  }
}

// A plain file is enough even without execute permission, but a directory is not. A trailing
// separator is not doubled in the result, and an empty directory name finds nothing instead of
// meaning the current directory.
TEST_F(LocateTest, ExecutableIn) {
  std::string f = file("d/tool", false);
  dir("d/sub");
  EXPECT_EQ(ExecutableIn(at("d"), "tool"), f);
  EXPECT_EQ(ExecutableIn(at("d") + kSep, "tool"), f);
  EXPECT_EQ(ExecutableIn(at("d"), "sub"), std::nullopt);
  EXPECT_EQ(ExecutableIn(at("d"), "none"), std::nullopt);
  EXPECT_EQ(ExecutableIn(at("missing"), "tool"), std::nullopt);
  EXPECT_EQ(ExecutableIn("", "tool"), std::nullopt);
}

TEST(Glob, MatchName) {
  struct Case {
    const char* pattern;
    const char* name;
    int want;  // 1 match, 0 no match, -1 malformed
  } cases[] = {
      {"*FFmpeg*", "Gyan.FFmpeg_abc", 1},
      {"*FFmpeg*", "ffmpeg", 0},
      {"*yt-dlp*", "yt-dlp.yt-dlp_8wekyb", 1},
      {"a*b*c", "aXbYbZc", 1},
      {"a*b*c", "aXbYc", 1},
      {"a*b*c", "aXcYb", 0},
      {"?", "\xc3\xa9", 1},
      {"??", "\xc3\xa9", 0},
      {"[a-c]x", "bx", 1},
      {"[a-c]x", "dx", 0},
      {"[^a-c]x", "dx", 1},
      {"[!a]x", "ax", 0},
      {"*", ".hidden", 1},
      {"", "", 1},
      {"[", "x", -1},
      {"[]", "x", -1},
      {"[a-", "a", -1},
      {"[z-a]", "b", -1},
  };
  for (const auto& c : cases) {
    auto got = matchName(c.pattern, c.name);
    // The result has two layers: no value means a malformed pattern, otherwise the bool says
    // whether the name matched.
    int g = got ? (*got ? 1 : 0) : -1;
    EXPECT_EQ(g, c.want) << c.pattern << " " << c.name;
  }
  // A backslash escapes only where it does not separate path elements; on Windows it is an
  // ordinary character of the pattern.
  struct Escape {
    const char* pattern;
    const char* name;
    int posix, windows;
  } escapes[] = {
      {"\\*", "*", 1, 0},
      {"\\*", "a", 0, 0},
      {"\\*", "\\a", 0, 1},
      {"x\\", "x", -1, 0},
  };
  for (const auto& c : escapes) {
    auto got = matchName(c.pattern, c.name);
    int g = got ? (*got ? 1 : 0) : -1;
    EXPECT_EQ(g, onWindows() ? c.windows : c.posix) << c.pattern << " " << c.name;
  }
}

// Elements are joined first and cleaned afterwards, so ".." can reach back into an earlier
// element: "a", "../..", "b" gives "../b". At the root ".." has nowhere to go and "/" stays. With
// nothing left to join the result is "", not ".".
TEST(Paths, JoinCleansAndDropsEmptyElements) {
  struct Case {
    std::vector<std::string> elems;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"", "a"}, "a"},
      {{"/opt/", "/x//y/", "", "bin"}, "/opt/x/y/bin"},
      {{"/a/b", "..", "c"}, "/a/c"},
      {{"/", ".."}, "/"},
      {{"a", "../..", "b"}, "../b"},
      {{"./a", "."}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.elems), native(c.want));
  // An empty base gives an empty path. Plain joining would drop the empty element and leave the
  // relative ".local/bin".
  EXPECT_EQ(under("", {".local", "bin"}), "");
  EXPECT_EQ(under("/home/u", {".local", "bin"}), native("/home/u/.local/bin"));
}

}  // namespace
}  // namespace ferroglyph::tools
