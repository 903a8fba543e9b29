/*
 * Checks the text and byte forms of identities: a prefix, then unpadded base64 over key material
 * of fixed length. Tests print a shared identity, alter the text and parse it again; the parsers
 * must ignore white space, restore the derived keys and refuse malformed text with
 * ErrMalformedIdentity. One test pins the short fingerprint to a value computed outside the
 * library, and another checks that the halves of a generated identity belong together.
 */
#include "crypt/identity.h"

#include <gtest/gtest.h>

#include "crypt/errors.h"
#include "testutil.h"

namespace ferroglyph::crypt {
namespace {

using testing::Alice;
using testing::Bob;
using testing::Msg;

TEST(Identity, TextFormsRoundTrip) {
  const PrivateIdentity& a = Alice();
  const std::string pub = a.Public.String();
  // 21 prefix characters plus 4267 for 3200 bytes, which is 3200 × 8 / 6 rounded up, as no padding
  // is written.
  EXPECT_EQ(pub.size(), 4288u);
  EXPECT_TRUE(pub.starts_with("ferroglyph-public-v1:"));
  auto p = ParsePublicIdentity(pub);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Bytes(), a.Public.Bytes());
  EXPECT_EQ(p->Bytes().size(), 3200u);

  const SecureString priv = a.String();
  // The same sum for 160 private bytes: 21 + 214 = 235.
  EXPECT_EQ(priv.size(), 235u);
  EXPECT_TRUE(priv.str().starts_with("ferroglyph-secret-v1:"));
  auto q = ParsePrivateIdentity(priv.str());
  ASSERT_TRUE(q) << q.error().Message();
  // The fingerprint and the expanded signing key show that parsing fills the derived fields too.
  EXPECT_EQ(q->Public.Fingerprint(), a.Public.Fingerprint());
  EXPECT_EQ(HexEncode(q->Bytes()), HexEncode(a.Bytes()));
  EXPECT_EQ(HexEncode(q->ed25519), HexEncode(a.ed25519));

  EXPECT_NE(a.Public.Fingerprint(), Bob().Public.Fingerprint());
}

TEST(Identity, ShortFormIsTheFingerprintsFirstEightBytes) {
  const PublicIdentity& p = Alice().Public;
  const std::string s = p.Short();
  // Four groups of four hex digits and three dashes, at indexes 4, 9 and 14, where i % 5 is 4.
  ASSERT_EQ(s.size(), 19u);
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(s[i], '-') << s;
    } else {
      EXPECT_TRUE((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')) << s;
    }
  }
  // A fixed public identity: the X25519 key is the bytes 00 01 ... 1f, every other byte is zero.
  // The SHA-256 of those 3200 bytes, worked out with sha256sum, starts e422cbdca76be943.
  Bytes fixed(kPublicIdentitySize, 0);
  for (size_t i = 0; i < 32; ++i) fixed[i] = static_cast<uint8_t>(i);
  // Zero coefficients are in range, so the ML-KEM check accepts this made-up identity, unlike the
  // 4095 in ParseRefusals.
  auto f = publicIdentityFromBytes(fixed);
  ASSERT_TRUE(f) << Msg(f);
  EXPECT_EQ(f->Short(), "e422-cbdc-a76b-e943");
}

TEST(Identity, WhiteSpaceAndLineBreaksAreIgnored) {
  const std::string pub = Alice().Public.String();
  std::string broken = " \t" + pub.substr(0, 100);
  // The breaks fall inside the base64. After the first 100 characters, 4188 remain: 55 lines of 76
  // and a last one of 8, which substr cuts short by itself.
  for (size_t i = 100; i < pub.size(); i += 76) broken += "\r\n" + pub.substr(i, 76);
  broken += "\n";
  auto p = ParsePublicIdentity(broken);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Bytes(), Alice().Public.Bytes());
  // Unicode white space around the text.
  auto q = ParsePrivateIdentity("\xc2\xa0" + Alice().String().str() + "\xe3\x80\x80\n");
  // The bytes c2 a0 are U+00A0, no-break space, and e3 80 80 are U+3000, ideographic space, so
  // trimming ASCII white space would not be enough.
  ASSERT_TRUE(q) << q.error().Message();
}

TEST(Identity, ParseRefusals) {
  const std::string pub = Alice().Public.String();
  const std::string priv = Alice().String().str();
  Bytes kem = Alice().Public.Bytes();
  // The ML-KEM part follows the 32-byte X25519 key and packs 12-bit coefficients low byte first:
  // 0xff and the low four bits of the next byte give 0xfff = 4095, above the modulus 3329.
  kem[32] = 0xff, kem[33] |= 0x0f;  // first ML-KEM coefficient 4095
  const std::string badKem = "ferroglyph-public-v1:" + base64Encode(kem);
  // Positions in the base64 messages count from the end of the prefix: the NUL at text position 30
  // is byte 30 - 21 = 9.
  struct Case {
    const char* name;
    bool isPrivate;
    std::string text;
    std::string want;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"public to private", true, pub,
       "crypt: malformed identity: expected the \"ferroglyph-secret-v1:\" prefix"},
      {"private to public", false, priv,
       "crypt: malformed identity: expected the \"ferroglyph-public-v1:\" prefix"},
      {"upper-case prefix", false, "FERROGLYPH-PUBLIC-V1:" + pub.substr(21),
       "crypt: malformed identity: expected the \"ferroglyph-public-v1:\" prefix"},
      {"padding", true, priv + "==", "crypt: malformed identity: base64: illegal base64 data at input byte 214"},
      {"standard alphabet", true, "ferroglyph-secret-v1:ab+c",
       "crypt: malformed identity: base64: illegal base64 data at input byte 2"},
      {"NUL inside", true, priv.substr(0, 30) + std::string(1, '\0') + priv.substr(30),
       "crypt: malformed identity: base64: illegal base64 data at input byte 9"},
      {"3199 bytes", false, "ferroglyph-public-v1:" + base64Encode(Bytes(3199)),
       "crypt: malformed identity: public identity is 3199 bytes, expected 3200"},
      {"empty public", false, "ferroglyph-public-v1:",
       "crypt: malformed identity: public identity is 0 bytes, expected 3200"},
      {"159 bytes", true, "ferroglyph-secret-v1:" + base64Encode(Bytes(159)),
       "crypt: malformed identity: private identity is 159 bytes, expected 160"},
      {"ML-KEM coefficient", false, badKem, "crypt: malformed identity: ML-KEM component: …"},
  };
  for (const auto& c : cases) {
    const std::string got = c.isPrivate ? Msg(ParsePrivateIdentity(c.text))
                                        : Msg(ParsePublicIdentity(c.text));
    const std::string_view want = c.want;
    if (want.ends_with("…")) {
      // The ellipsis is three bytes long in UTF-8, hence the 3; the rest of the message is left
      // unchecked.
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    // Msg gives text alone, so the input is parsed again for the error kind. The Error is held by
    // value because the result it comes from ends with this statement.
    const Error e = c.isPrivate ? ParsePrivateIdentity(c.text).error()
                                : ParsePublicIdentity(c.text).error();
    EXPECT_TRUE(e.Is(ErrMalformedIdentity)) << c.name;
  }
}

TEST(Identity, GenerationGivesDistinctUsableKeys) {
  auto id = GenerateIdentity();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->ed25519.size(), 64u);
  // The expanded Ed25519 key is the seed followed by the public key.
  EXPECT_EQ(HexEncode(ByteView(id->ed25519.data(), 32)), HexEncode(id->ed25519Seed));
  EXPECT_EQ(HexEncode(ByteView(id->ed25519.data() + 32, 32)), HexEncode(id->Public.ed25519));
  // The published X25519 and ML-KEM keys must match the private ones, or data sealed to this
  // identity could not be opened with it.
  EXPECT_EQ(*x25519PublicKey(id->x25519), id->Public.x25519);
  EXPECT_EQ(id->Public.mlkem, id->mlkem.Encapsulation);
  EXPECT_NE(id->Public.Fingerprint(), Alice().Public.Fingerprint());
}

}  // namespace
}  // namespace ferroglyph::crypt
