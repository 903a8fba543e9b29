/*
 * Exercises the key store's path lookup, its identity file writer and the mapping from an identity
 * path to its public path. The fixture gives each of its tests a new temporary directory and
 * points FERROGLYPH_HOME at a "store" subdirectory that does not exist yet, so a test can observe
 * what gets created. Those environment variables are shared by the whole process, so they are set
 * before each test and cleared after it. The writer is judged by reading back contents and
 * permission bits from disk.
 */
#include "keystore/keystore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/tempdir.h"

namespace ferroglyph::keystore {
namespace {

namespace fs = std::filesystem;
using platform::Utf8FromPath;

// Decides at run time from the platform's separator list: a backslash in it means Windows.
bool onWindows() {
  return std::string_view(platform::PathSeparators).find('\\') != std::string_view::npos;
}

constexpr const char* kNoModeBits =
    "Windows keeps a file's rights in its access list, not in mode bits (the command-line "
    "transcripts under Wine check those)";

class Keystore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDir::Make("fg-ks-");
    ASSERT_TRUE(made) << made.error().Message();
    // The optional lets the directory be made here, where failure can be reported, and removed by
    // the reset in TearDown.
    tmp_.emplace(std::move(*made));
    dir_ = platform::PathFromUtf8(tmp_->Path());
    ASSERT_TRUE(platform::SetEnv("FERROGLYPH_HOME", Utf8FromPath(dir_ / "store")));
    // A value inherited from the caller's environment would override the path under the store.
    ASSERT_TRUE(platform::UnsetEnv("FERROGLYPH_IDENTITY"));
  }
  void TearDown() override {
    tmp_.reset();
    EXPECT_TRUE(platform::UnsetEnv("FERROGLYPH_HOME"));
    EXPECT_TRUE(platform::UnsetEnv("FERROGLYPH_IDENTITY"));
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static unsigned mode(const fs::path& p) {
    // The mask keeps the permission bits alone, so results compare directly with octal values such
    // as 0600.
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
  }
  std::optional<platform::TempDir> tmp_;
  fs::path dir_;
};

TEST_F(Keystore, Locations) {
  auto store = dir_ / "store";
  EXPECT_EQ(*StoreDir(), Utf8FromPath(store));
  EXPECT_EQ(*DefaultIdentityPath(), Utf8FromPath(store / "identity.fglykey"));

  // The older name is used only while the new one is absent.
  fs::create_directories(store);
  // The unnamed stream is destroyed at the end of the statement, so the file is closed before the
  // next lookup.
  std::ofstream(store / "identity") << "x";
  EXPECT_EQ(*DefaultIdentityPath(), Utf8FromPath(store / "identity"));
  std::ofstream(store / "identity.fglykey") << "y";
  EXPECT_EQ(*DefaultIdentityPath(), Utf8FromPath(store / "identity.fglykey"));

  // The override is returned as given, although nothing exists at that path.
  ASSERT_TRUE(platform::SetEnv("FERROGLYPH_IDENTITY", "/nowhere/id.fglykey"));
  EXPECT_EQ(*DefaultIdentityPath(), "/nowhere/id.fglykey");
  // An empty variable counts as unset, so the lookup returns to the store, where the newer name
  // wins.
  ASSERT_TRUE(platform::SetEnv("FERROGLYPH_IDENTITY", ""));
  EXPECT_EQ(*DefaultIdentityPath(), Utf8FromPath(store / "identity.fglykey"));

  ASSERT_TRUE(platform::SetEnv("FERROGLYPH_HOME", ""));
  auto home = platform::HomeDir();
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(*StoreDir(), Utf8FromPath(platform::PathFromUtf8(*home) / ".ferroglyph"));
}

TEST_F(Keystore, WriteIdentityFile) {
  auto path = dir_ / "store" / "deep" / "identity.fglykey";
  // Neither "store" nor "deep" exists yet, so the write must create both; it also ends the text
  // with a newline.
  ASSERT_TRUE(WriteIdentityFile(Utf8FromPath(path), "secret text", false));
  EXPECT_EQ(slurp(path), "secret text\n");

  auto again = WriteIdentityFile(Utf8FromPath(path), "other", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            Utf8FromPath(path) + " already exists; pass -force to overwrite it");
  EXPECT_EQ(slurp(path), "secret text\n");

  ASSERT_TRUE(WriteIdentityFile(Utf8FromPath(path), "other", true));
  EXPECT_EQ(slurp(path), "other\n");
}

TEST_F(Keystore, WriteIdentityFileLeavesItAndTheDirectoriesMadeOwnerOnly) {
  if (onWindows()) GTEST_SKIP() << kNoModeBits;
  auto path = dir_ / "store" / "deep" / "identity.fglykey";
  ASSERT_TRUE(WriteIdentityFile(Utf8FromPath(path), "secret text", false));
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(path.parent_path()), 0700u);
  EXPECT_EQ(mode(dir_ / "store"), 0700u);
}

TEST_F(Keystore, ExistingDirectoryNamedByTheUserKeepsItsRights) {
  if (onWindows()) GTEST_SKIP() << kNoModeBits;
  auto shared = dir_ / "shared";
  fs::create_directories(shared);
  // Set explicitly because the process umask affects the mode a new directory gets.
  fs::permissions(shared, static_cast<fs::perms>(0755));
  ASSERT_TRUE(WriteIdentityFile(Utf8FromPath(shared / "a.fglykey"), "t", false));
  EXPECT_EQ(mode(shared), 0755u);
  EXPECT_EQ(mode(shared / "a.fglykey"), 0600u);

  // A bare name in the current directory creates no directory.
  auto cwd = fs::current_path();
  fs::current_path(shared);
  ASSERT_TRUE(WriteIdentityFile("b.fglypub", "pub", false));
  // The working directory is process-wide, so it is restored before the fixture removes the
  // directory it points into.
  fs::current_path(cwd);
  EXPECT_EQ(slurp(shared / "b.fglypub"), "pub\n");
  EXPECT_EQ(mode(shared), 0755u);
}

// Only a .fglykey at the very end is replaced; elsewhere, as in x.fglykey.bak or a directory name,
// it stays and .fglypub is appended.
TEST(KeystorePublicPath, ExtensionReplacedOrAppended) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/h/.ferroglyph/identity.fglykey", "/h/.ferroglyph/identity.fglypub"},
      {"/h/.ferroglyph/identity", "/h/.ferroglyph/identity.fglypub"},
      {"/h/x.fglykey.bak", "/h/x.fglykey.bak.fglypub"},
      {"/h/dir.fglykey/identity", "/h/dir.fglykey/identity.fglypub"},
      {"C:\\u\\id.fglykey", "C:\\u\\id.fglypub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PublicPathFor(c.in), c.want);
  }
}

}  // namespace
}  // namespace ferroglyph::keystore
