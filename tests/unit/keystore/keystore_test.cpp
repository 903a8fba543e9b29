#include "keystore/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ferroglyph::keystore {
namespace {

namespace fs = std::filesystem;

class Keystore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fg-ks-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ::setenv("FERROGLYPH_HOME", (dir_ / "store").c_str(), 1);
    ::unsetenv("FERROGLYPH_IDENTITY");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("FERROGLYPH_HOME");
    ::unsetenv("FERROGLYPH_IDENTITY");
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(Keystore, Locations) {
  auto store = dir_ / "store";
  EXPECT_EQ(*StoreDir(), store.string());
  EXPECT_EQ(*DefaultIdentityPath(), (store / "identity.fglykey").string());

  // The older name is used only while the new one is absent.
  fs::create_directories(store);
  std::ofstream(store / "identity") << "x";
  EXPECT_EQ(*DefaultIdentityPath(), (store / "identity").string());
  std::ofstream(store / "identity.fglykey") << "y";
  EXPECT_EQ(*DefaultIdentityPath(), (store / "identity.fglykey").string());

  ::setenv("FERROGLYPH_IDENTITY", "/nowhere/id.fglykey", 1);
  EXPECT_EQ(*DefaultIdentityPath(), "/nowhere/id.fglykey");
  ::setenv("FERROGLYPH_IDENTITY", "", 1);
  EXPECT_EQ(*DefaultIdentityPath(), (store / "identity.fglykey").string());

  ::setenv("FERROGLYPH_HOME", "", 1);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(*StoreDir(), (fs::path(home) / ".ferroglyph").string());
}

TEST_F(Keystore, WriteIdentityFile) {
  auto path = dir_ / "store" / "deep" / "identity.fglykey";
  ASSERT_TRUE(WriteIdentityFile(path.string(), "secret text", false));
  EXPECT_EQ(slurp(path), "secret text\n");
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(path.parent_path()), 0700u);
  EXPECT_EQ(mode(dir_ / "store"), 0700u);

  auto again = WriteIdentityFile(path.string(), "other", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), path.string() + " already exists; pass -force to overwrite it");
  EXPECT_EQ(slurp(path), "secret text\n");

  ASSERT_TRUE(WriteIdentityFile(path.string(), "other", true));
  EXPECT_EQ(slurp(path), "other\n");
}

TEST_F(Keystore, ExistingDirectoryNamedByTheUserKeepsItsRights) {
  auto shared = dir_ / "shared";
  fs::create_directories(shared);
  chmod(shared.c_str(), 0755);
  ASSERT_TRUE(WriteIdentityFile((shared / "a.fglykey").string(), "t", false));
  EXPECT_EQ(mode(shared), 0755u);
  EXPECT_EQ(mode(shared / "a.fglykey"), 0600u);

  // A bare name in the current directory creates no directory.
  auto cwd = fs::current_path();
  fs::current_path(shared);
  ASSERT_TRUE(WriteIdentityFile("b.fglypub", "pub", false));
  fs::current_path(cwd);
  EXPECT_EQ(slurp(shared / "b.fglypub"), "pub\n");
  EXPECT_EQ(mode(shared), 0755u);
}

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
