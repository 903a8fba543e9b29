#include "tools/locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ferroglyph::tools {
namespace {

namespace fs = std::filesystem;

// A temporary directory, with PATH saved and restored around each test.
class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fg-tools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(root_);
  }
  // Creates root/rel as a file (mode 0755), with its parent directories.
  std::string file(const std::string& rel, bool executable = true) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), executable ? 0755 : 0644);
    return p.string();
  }
  std::string dir(const std::string& rel) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p);
    return p.string();
  }

  std::string root_;
  std::string savedPath_;
};

TEST_F(LocateTest, SearchPathComesFirstThenDirectoriesThenPatterns) {
  std::string onPath = file("path/tool");
  std::string inDir = file("fixed/tool");
  file("pkgs/a-Tool-1/v1/bin/tool");
  setenv("PATH", dir("path").c_str(), 1);
  std::vector<std::string> dirs{dir("empty"), dir("fixed")};
  std::vector<std::string> pats{root_ + "/pkgs/*Tool*/*/bin"};

  auto r = Locate("tool", dirs, pats);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, onPath);

  setenv("PATH", dir("empty").c_str(), 1);
  r = Locate("tool", dirs, pats);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, inDir);

  r = Locate("tool", {dir("empty")}, pats);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root_ + "/pkgs/a-Tool-1/v1/bin/tool");
}

TEST_F(LocateTest, PathEntriesThroughTheCurrentDirectoryAreNeverUsed) {
  file("cwd/tool");
  file("cwd/rel/tool");
  std::string fallback = file("fixed/tool");
  std::string saved = fs::current_path();
  fs::current_path(root_ + "/cwd");
  setenv("PATH", ":.:rel", 1);
  auto r = Locate("tool", {root_ + "/fixed"}, {});
  fs::current_path(saved);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fallback);
}

TEST_F(LocateTest, NonExecutableOnPathIsSkippedButCountsInADirectory) {
  std::string plain = file("plain/tool", false);
  setenv("PATH", dir("plain").c_str(), 1);
  auto r = Locate("tool", {dir("plain")}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, plain);  // found by the directory step, which does not test permission
}

TEST_F(LocateTest, DirectoryNamedLikeTheToolIsSkipped) {
  dir("first/tool");
  std::string real = file("second/tool");
  setenv("PATH", dir("empty").c_str(), 1);
  auto r = Locate("tool", {root_ + "/first", root_ + "/second"}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, real);
}

TEST_F(LocateTest, PatternMatchesAreTriedInLexicalOrder) {
  file("pkgs/b-Tool-1/x/bin/tool");
  file("pkgs/a-Tool-2/z/bin/tool");
  file("pkgs/a-Tool-2/y/bin/tool");
  dir("pkgs/0-Tool-0/w/bin/tool");  // a directory, skipped
  file("pkgs/other/v/bin/tool");    // does not match the package pattern
  setenv("PATH", dir("empty").c_str(), 1);
  auto r = Locate("tool", {}, {root_ + "/pkgs/*Tool*/*/bin"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, root_ + "/pkgs/a-Tool-2/y/bin/tool");
}

TEST_F(LocateTest, NotFoundNamesEveryPlace) {
  setenv("PATH", dir("empty").c_str(), 1);
  struct Case {
    std::vector<std::string> dirs, pats;
    std::string where;
  } cases[] = {
      {{"/no/a", "/no/b"}, {"/no/*x*", "/no/[y"}, "/no/a, /no/b, /no/*x*, /no/[y"},
      {{}, {"/no/*x*"}, "/no/*x*"},
      {{"/no/a"}, {}, "/no/a"},
  };
  for (const auto& c : cases) {
    auto r = Locate("ghost", c.dirs, c.pats);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Name, "ghost");
    EXPECT_EQ(r.error().Where, c.where);
    EXPECT_EQ(r.error().Error(), "ghost not installed: looked in PATH and " + c.where);
    EXPECT_TRUE(r.error().Is(ErrNotInstalled));
    EXPECT_FALSE(r.error().Is(Error::Kind("not installed")));
    Error e = r.error().AsError();
    EXPECT_EQ(e.Message(), r.error().Error());
    EXPECT_TRUE(e.Is(ErrNotInstalled));
  }
}

TEST_F(LocateTest, ExecutableIn) {
  std::string f = file("d/tool", false);
  dir("d/sub");
  EXPECT_EQ(ExecutableIn(root_ + "/d", "tool"), f);
  EXPECT_EQ(ExecutableIn(root_ + "/d/", "tool"), f);
  EXPECT_EQ(ExecutableIn(root_ + "/d", "sub"), std::nullopt);
  EXPECT_EQ(ExecutableIn(root_ + "/d", "none"), std::nullopt);
  EXPECT_EQ(ExecutableIn(root_ + "/missing", "tool"), std::nullopt);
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
      {"\\*", "*", 1},
      {"\\*", "a", 0},
      {"*", ".hidden", 1},
      {"", "", 1},
      {"[", "x", -1},
      {"[]", "x", -1},
      {"[a-", "a", -1},
      {"[z-a]", "b", -1},
      {"x\\", "x", -1},
  };
  for (const auto& c : cases) {
    auto got = matchName(c.pattern, c.name);
    int g = got ? (*got ? 1 : 0) : -1;
    EXPECT_EQ(g, c.want) << c.pattern << " " << c.name;
  }
}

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
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.elems), c.want);
  EXPECT_EQ(under("", {".local", "bin"}), "");
  EXPECT_EQ(under("/home/u", {".local", "bin"}), "/home/u/.local/bin");
}

}  // namespace
}  // namespace ferroglyph::tools
