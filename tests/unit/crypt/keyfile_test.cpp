/*
 * Checks the passphrase-protected form of a private identity: a prefix, then base64 of a sealed
 * container. lockAlice makes such a text, and the tests unlock it, damage it or swap its contents.
 * Unlocking passes through stages, namely prefix, passphrase present, base64, header,
 * authentication and parsing of the contents, and the error tells which one failed.
 */
#include "crypt/keyfile.h"

#include <gtest/gtest.h>

#include "crypt/errors.h"
#include "crypt/stream.h"
#include "testutil.h"

namespace ferroglyph::crypt {
namespace {

using testing::Alice;
using testing::Msg;
using testing::PassphraseOptions;

// UnlockRefusals seals a container with the same words, so change both together or that case stops
// at authentication.
const auto kPass = AsBytes("lock me");

std::string lockAlice(ByteView pass = kPass) {
  auto t = LockIdentity(&Alice(), pass, 1, 8192, 1);
  // ASSERT macros need a void function, so a failed lock is recorded here and an empty string is
  // returned.
  EXPECT_TRUE(t) << t.error().Message();
  return t.value_or("");
}

TEST(LockedIdentity, LockAndUnlock) {
  const std::string locked = lockAlice();
  // 21 prefix characters and 415 of base64, which hold 311 bytes.
  EXPECT_EQ(locked.size(), 436u);
  EXPECT_TRUE(locked.starts_with("ferroglyph-locked-v1:"));
  EXPECT_TRUE(IsLockedIdentity(locked));
  auto id = UnlockIdentity("\n  " + locked + "\r\n", kPass);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Public.Fingerprint(), Alice().Public.Fingerprint());
  // Fresh salt and nonce prefix every time.
  EXPECT_NE(lockAlice(), locked);
}

TEST(LockedIdentity, UnlockRefusals) {
  const std::string locked = lockAlice();
  // A wrong passphrase still derives a key, and the first chunk then fails to authenticate.
  EXPECT_EQ(Msg(UnlockIdentity(locked, AsBytes("lock mE"))),
            "crypt: authentication failed: chunk 0");
  auto noPass = UnlockIdentity(locked, {});
  ASSERT_FALSE(noPass);
  EXPECT_TRUE(noPass.error().Is(ErrIdentityLocked));
  EXPECT_EQ(noPass.error().Message(), "crypt: this identity is protected by a passphrase");
  // Nothing is decoded without a passphrase: even garbage after the prefix asks for one.
  EXPECT_TRUE(UnlockIdentity("ferroglyph-locked-v1:!!!", {}).error().Is(ErrIdentityLocked));
  EXPECT_EQ(Msg(UnlockIdentity("ferroglyph-locked-v1:!!!", kPass)),
            "crypt: malformed identity: base64: illegal base64 data at input byte 0");
  // 93 - 21 = 72 characters decode to 54 bytes: past the 31-byte common prefix, short of the
  // 56-byte passphrase header.
  EXPECT_EQ(Msg(UnlockIdentity(locked.substr(0, 93), kPass)),
            "crypt: malformed header: truncated passphrase header");

  // A container under the right passphrase that does not hold an identity.
  auto sealed = Seal(AsBytes("  ferroglyph-public-v1:AAAA \n"), PassphraseOptions("lock me"));
  ASSERT_TRUE(sealed);
  // The identity parser's error is wrapped whole, hence the second "crypt:" inside.
  EXPECT_EQ(Msg(UnlockIdentity("ferroglyph-locked-v1:" + base64Encode(*sealed), kPass)),
            "crypt: the passphrase was accepted but the contents are not an identity: crypt: "
            "malformed identity: expected the \"ferroglyph-secret-v1:\" prefix");
}

TEST(LockedIdentity, PlainPrivateTextIgnoresThePassphrase) {
  const std::string plain = Alice().String().str();
  for (std::string_view pass : {"", "anything"}) {
    auto id = UnlockIdentity(plain + "\n", AsBytes(pass));
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(id->Public.Fingerprint(), Alice().Public.Fingerprint());
  }
}

// The check stops at the prefix: a bare one counts as locked although nothing could be unlocked
// from it.
TEST(LockedIdentity, IsLockedIdentity) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"ferroglyph-locked-v1:", true},
      {"  \n\tferroglyph-locked-v1:abc", true},
      {"ferroglyph-locked-v1", false},
      {"", false},
      {"FERROGLYPH-LOCKED-V1:abc", false},
      {"ferroglyph-secret-v1:abc", false},
      {"ferroglyph-public-v1:abc", false},
      {"x ferroglyph-locked-v1:abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLockedIdentity(c.text), c.want) << c.text;
}

TEST(LockedIdentity, LockRefusals) {
  EXPECT_EQ(Msg(LockIdentity(nullptr, kPass, 1, 8192, 1)), "crypt: no identity to lock");
  EXPECT_EQ(Msg(LockIdentity(&Alice(), {}, 1, 8192, 1)),
            "crypt: locking an identity needs a passphrase");
  // The limits are those of newPassphraseHeader, whose message is kept after the added context.
  EXPECT_EQ(Msg(LockIdentity(&Alice(), kPass, 1, 16, 4)),
            "crypt: locking the identity: crypt: Argon2id memory 16 KiB is below the 32 KiB "
            "minimum for 4 lanes");
  EXPECT_EQ(Msg(LockIdentity(&Alice(), kPass, 17, 8192, 1)),
            "crypt: locking the identity: crypt: Argon2id time 17 exceeds the ceiling of 16 passes");
}

}  // namespace
}  // namespace ferroglyph::crypt
