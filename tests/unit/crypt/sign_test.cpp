#include "crypt/sign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypt/header.h"
#include "testutil.h"

namespace ferroglyph::crypt {
namespace {

using testing::Alice;
using testing::Bob;
using testing::Msg;

const Digest kZero{};

TEST(Signature, SignAndVerify) {
  const Digest to = Bob().Public.Fingerprint();
  for (const Bytes& payload : {Bytes{}, testing::Pattern(5000)}) {
    auto sig = Sign(payload, &Alice(), to);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(sig->size(), 3373u);
    EXPECT_TRUE(Verify(payload, Alice().Public, to, *sig)) << payload.size();
  }
}

TEST(Signature, Ed25519HalfIsDeterministicMLDSAHalfIsHedged) {
  const Bytes payload = testing::Pattern(100);
  auto a = Sign(payload, &Alice(), kZero);
  auto b = Sign(payload, &Alice(), kZero);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 64, b->begin()));
  EXPECT_FALSE(std::equal(a->begin() + 64, a->end(), b->begin() + 64));
  EXPECT_TRUE(Verify(payload, Alice().Public, kZero, *b));
}

TEST(Signature, Refusals) {
  const Bytes payload = testing::Pattern(100);
  const Digest to = Bob().Public.Fingerprint();
  auto sig = Sign(payload, &Alice(), to);
  ASSERT_TRUE(sig);
  Bytes mldsaBad = *sig;
  mldsaBad[1000] ^= 1;
  Bytes bothBad = mldsaBad;
  bothBad[0] ^= 1;
  Bytes otherPayload = payload;
  otherPayload[0] ^= 1;
  struct Case {
    const char* name;
    ByteView payload;
    const PublicIdentity* signer;
    Digest fp;
    Bytes sig;
    std::string want;
  } cases[] = {
      {"other recipient", payload, &Alice().Public, Alice().Public.Fingerprint(), *sig,
       "crypt: signature does not verify: Ed25519 half"},
      {"passphrase zeros", payload, &Alice().Public, kZero, *sig,
       "crypt: signature does not verify: Ed25519 half"},
      {"swapped signer", payload, &Bob().Public, to, *sig,
       "crypt: signature does not verify: Ed25519 half"},
      {"other payload", otherPayload, &Alice().Public, to, *sig,
       "crypt: signature does not verify: Ed25519 half"},
      {"ML-DSA half", payload, &Alice().Public, to, mldsaBad,
       "crypt: signature does not verify: ML-DSA half"},
      {"both halves", payload, &Alice().Public, to, bothBad,
       "crypt: signature does not verify: Ed25519 half"},
      {"short block", payload, &Alice().Public, to, Bytes(sig->begin(), sig->end() - 1),
       "crypt: signature does not verify: signature block is 3372 bytes, expected 3373"},
  };
  for (const auto& c : cases) {
    auto st = Verify(c.payload, *c.signer, c.fp, c.sig);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_TRUE(st.error().Is(ErrBadSignature)) << c.name;
  }
  // The signer's identity is bound even where its Ed25519 key is kept: only the ML-DSA key
  // differs, and the Ed25519 half already fails because the message names the whole identity.
  PublicIdentity mixed = Alice().Public;
  mixed.mldsa = Bob().Public.mldsa;
  EXPECT_EQ(Msg(Verify(payload, mixed, to, *sig)), "crypt: signature does not verify: Ed25519 half");

  EXPECT_EQ(Msg(Sign(payload, nullptr, to)), "crypt: signing needs a private identity");
}

// RFC 8032, section 7.1, test 1: the expanded key is the seed followed by the public key.
TEST(Signature, Ed25519KnownAnswer) {
  Bytes seed, pub, want;
  ASSERT_TRUE(HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed));
  ASSERT_TRUE(HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", pub));
  ASSERT_TRUE(HexDecode("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb88215"
                        "90a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
                        want));
  PrivateIdentity id;
  id.ed25519Seed = SecureBytes(seed);
  id.mldsaSeed = SecureBytes(32);
  ASSERT_TRUE(id.finish(Bytes(32), Bytes(1184)));
  EXPECT_EQ(HexEncode(ByteView(id.Public.ed25519)), HexEncode(pub));
  const auto sig = ed25519Sign(id.ed25519, {});
  EXPECT_EQ(HexEncode(sig), HexEncode(want));
  EXPECT_TRUE(ed25519Verify(pub, {}, sig));
}

}  // namespace
}  // namespace ferroglyph::crypt
