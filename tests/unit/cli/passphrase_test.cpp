/*
 * Tests where a passphrase may come from and when it is refused: a file, standard input, an
 * environment variable or a console prompt. The fixture supplies a temporary directory and an Env
 * whose streams are string buffers, and a test adds a fake console reader when it needs one. Each
 * test fills in a PassphraseSource and resolves it against that Env, then checks the passphrase or
 * the exact error. The last two tests need no fixture: they check the limits on the key derivation
 * flags and the rule against reading two passphrases from standard input.
 */
#include "cli/passphrase.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/tempdir.h"

namespace ferroglyph::cli {
namespace {

namespace fs = std::filesystem;

// Tells the platform by its path separators; used to choose the system's wording for a missing
// file.
bool onWindows() {
  return std::string_view(platform::PathSeparators).find('\\') != std::string_view::npos;
}

class Passphrase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDir::Make("fg-pass-");
    // A fatal failure here keeps the test body from running, so no test sees an empty tmp_.
    ASSERT_TRUE(made) << made.error().Message();
    tmp_.emplace(std::move(*made));
    dir_ = platform::PathFromUtf8(tmp_->Path());
    env_.Stdout = &out_;
    env_.Stderr = &err_;
  }
  void TearDown() override { tmp_.reset(); }

  std::string write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // Binary mode keeps "\r\n" as written on Windows, which the trimming test depends on. The
    // unnamed stream closes at the end of the statement, so the file is complete before its path
    // is returned.
    std::ofstream(p, std::ios::binary) << content;
    return platform::Utf8FromPath(p);
  }

  // A console reader that hands out the queued entries.
  void typed(std::deque<std::string> entries) {
    // Replaces any entries left over from an earlier call. The reader captures this and takes from
    // the front of entries_, and once they run out it fails as a console at end of input would.
    entries_ = std::move(entries);
    env_.ReadPassphrase = [this](const std::string& prompt) -> Result<SecureString> {
      prompts_.push_back(prompt);
      if (entries_.empty()) return Fail(Errorf("EOF"));
      auto e = entries_.front();
      entries_.pop_front();
      return SecureString(e);
    };
  }

  // Optional because the directory is made in SetUp, where a failure can be reported.
  std::optional<platform::TempDir> tmp_;
  fs::path dir_;
  std::ostringstream out_, err_;
  Env env_;
  std::deque<std::string> entries_;
  // Prompts pile up across calls to typed, so a test that counts them has to clear the list first.
  std::vector<std::string> prompts_;
};

// All trailing line ends go, however many and of either style, but the two spaces before them are
// part of the passphrase.
TEST_F(Passphrase, FileAndStdinTrimOnlyLineEnds) {
  PassphraseSource src;
  src.file = write("p", "secret phrase  \r\n\n");
  auto r = src.resolve(env_, "Passphrase: ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str(), "secret phrase  ");

  std::istringstream in("twelve chars\r\n\r\n");
  env_.Stdin = &in;
  src.file = "-";
  r = src.resolve(env_, "Passphrase: ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str(), "twelve chars");
}

TEST_F(Passphrase, Refusals) {
  ASSERT_TRUE(platform::SetEnv("FG_TEST_EMPTY", ""));
  // The value is itself 7 bytes long, one below the minimum that applies when confirm is set.
  ASSERT_TRUE(platform::SetEnv("FG_TEST_SHORT", "7 bytes"));
  ASSERT_TRUE(platform::UnsetEnv("FG_TEST_UNSET"));
  const std::string missing = platform::Utf8FromPath(dir_ / "missing");
  // The system's text for a missing file.
  const std::string notFound = onWindows() ? "File not found" : "No such file or directory";
  // One byte over the limit, the smallest input that must be refused.
  std::string big(kStdinPassphraseLimit + 1, 'x');
  std::istringstream bigIn(big);
  struct Case {
    std::string file, env;
    bool confirm;
    std::istream* in;
    std::string message;
  } cases[] = {
      {"a", "B", false, nullptr, "use either -passphrase-file or -passphrase-env, not both"},
      {"", "FG_TEST_EMPTY", false, nullptr, "no passphrase supplied"},
      {"", "FG_TEST_UNSET", false, nullptr, "environment variable FG_TEST_UNSET is not set"},
      {"", "FG_TEST_SHORT", true, nullptr,
       "passphrase too short: it is 7 bytes, the minimum for sealing is 8; the Argon2id cost "
       "multiplies the price of searching a keyspace, it does not create one"},
      {"-", "", false, nullptr,
       "reading the passphrase from standard input: no readable standard input"},
      {"-", "", false, &bigIn,
       "reading the passphrase from standard input: passphrase input exceeds 1 MiB"},
      {missing, "", false, nullptr,
       "reading the passphrase file: open " + missing + ": " + notFound},
  };
  for (const auto& c : cases) {
    PassphraseSource src;
    src.file = c.file;
    src.env = c.env;
    src.confirm = c.confirm;
    // A null stream stands for a run without standard input, which must give an error and not a
    // crash.
    env_.Stdin = c.in;
    auto r = src.resolve(env_, "Passphrase: ");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Opening sources take a short passphrase.
  PassphraseSource open;
  open.env = "FG_TEST_SHORT";
  ASSERT_TRUE(open.resolve(env_, "Passphrase: "));
}

TEST_F(Passphrase, Prompting) {
  PassphraseSource src;
  src.confirm = true;
  auto none = src.resolve(env_, "P: ");  // no reader at all
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoPassphrase));

  typed({"long enough", "long enough"});
  auto r = src.resolve(env_, "P: ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str(), "long enough");
  EXPECT_EQ(prompts_, (std::vector<std::string>{"P: ", "Confirm passphrase: "}));

  // The entries differ only in the case of the last letter, so the comparison must be exact.
  typed({"long enough", "long enougH"});
  auto differ = src.resolve(env_, "P: ");
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().Message(), "the two passphrases do not match");

  // A short entry fails before any confirmation is asked for.
  prompts_.clear();
  typed({"short", "short"});
  auto shortOne = src.resolve(env_, "P: ");
  ASSERT_FALSE(shortOne);
  EXPECT_TRUE(shortOne.error().Is(ErrPassphraseTooShort));
  EXPECT_EQ(prompts_.size(), 1u);
}

TEST_F(Passphrase, InteractiveRetryNeedsAConsole) {
  // Tests run with standard input that is not a console, so no second chance is given even
  // when the run is interactive.
  if (stdinIsConsole()) GTEST_SKIP() << "standard input is a terminal";
  PassphraseSource src;
  src.confirm = true;
  env_.Interactive = true;
  // With a retry, the two good entries after the empty one would succeed; without one, the empty
  // entry decides the result.
  typed({"", "long enough", "long enough"});
  auto r = src.resolveInteractive(env_, "P: ");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoPassphrase));
  EXPECT_EQ(err_.str(), "");
}

// The flag values are wider than the fields they end up in, so anything too large must be refused,
// not wrapped: 4294967296 is 2^32 and would turn into 0. A time of 0 passes through this step
// unchanged.
TEST(Kdf, Narrowing) {
  auto lanes = kdfFromFlags(3, 131072, 256);
  ASSERT_FALSE(lanes);
  EXPECT_EQ(lanes.error().Message(), "-kdf-lanes is 256, the maximum is 255");
  auto time = kdfFromFlags(4294967296, 1, 1);
  ASSERT_FALSE(time);
  EXPECT_EQ(time.error().Message(), "-kdf-time is 4294967296, the maximum is 4294967295");
  auto c = kdfFromFlags(0, 8192, 255);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Time, 0u);
  EXPECT_EQ(c->Lanes, 255);
}

// Standard input can be read to its end only once, so two sources cannot share it.
TEST(Sources, BothOnStandardInputRefused) {
  PassphraseSource a, b;
  a.file = "-";
  b.file = "-";
  EXPECT_FALSE(refuseTwoStdinSources(a, b));
  b.file = "key.txt";
  EXPECT_TRUE(refuseTwoStdinSources(a, b));
}

}  // namespace
}  // namespace ferroglyph::cli
