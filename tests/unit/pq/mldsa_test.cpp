/*
 * Runs ML-DSA-65 key generation, signing and verification against Wycheproof JSON vectors, then
 * against properties that need no vectors. The signing vectors pass through one runner that
 * derives the group's key, signs with given or zero randomness, compares the exact bytes and
 * verifies the result. The fixture tests share a key built from a fixed seed and change one input
 * at a time. A refused key or signing request comes back as an error whose text is checked in
 * several places, while verification only answers true or false.
 */
#include "crypt/pq/mldsa.h"

#include <gtest/gtest.h>

#include <string>

#include "vectors.h"

namespace ferroglyph::pq {
namespace {

using tv::Hex;
using tv::LoadJson;
using tv::ToHex;

// An absent member becomes empty Bytes, so a case that lists no ctx is signed or verified with the
// empty context.
Bytes Field(const nlohmann::json& t, const char* name) {
  return t.contains(name) ? Hex(t[name].get<std::string>()) : Bytes{};
}

// Signs every applicable case of a Wycheproof signing file with the group's key (from the
// seed, or from the expanded encoding) and checks the signature byte for byte and that it
// verifies. Cases that only give a precomputed mu have no message to sign and are skipped.
void RunSigningFile(const char* file, bool fromSeed) {
  const auto doc = LoadJson(file);
  int signedCases = 0, refused = 0;
  for (const auto& g : doc["testGroups"]) {
    auto key = fromSeed ? MLDSAKeyFromSeed(Hex(g["privateSeed"].get<std::string>()))
                        : MLDSAKeyFromExpanded(Hex(g["privateKey"].get<std::string>()));
    // Without a key nothing in the group can be signed, so the file must mark each of its cases
    // invalid; each one counts as a refusal.
    if (!key) {
      EXPECT_TRUE(key.error().Message().starts_with("pq: ML-DSA ")) << key.error().Message();
      for (const auto& t : g["tests"]) {
        EXPECT_EQ(t["result"], "invalid") << "tcId " << t["tcId"] << ": " << key.error().Message();
        ++refused;
      }
      continue;
    }
    // The member may be missing or JSON null; get<std::string>() throws on null, hence the
    // is_string() test.
    if (g.contains("publicKey") && g["publicKey"].is_string()) {
      EXPECT_EQ(ToHex(key->Public), g["publicKey"].get<std::string>());
    }
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      if (!t.contains("msg")) continue;
      const Bytes msg = Field(t, "msg"), ctx = Field(t, "ctx");
      // Zero randomness selects the deterministic variant, the only way a case without rnd can
      // have one expected signature.
      const Bytes rnd = t.contains("rnd") ? Field(t, "rnd") : Bytes(32, 0);
      auto sig = MLDSASignWithRandom(*key, msg, ctx, rnd);
      if (t["result"] == "valid") {
        ASSERT_TRUE(sig) << sig.error().Message();
        EXPECT_EQ(ToHex(*sig), t["sig"].get<std::string>());
        EXPECT_TRUE(MLDSAVerify(key->Public, msg, ctx, *sig));
        ++signedCases;
      } else {
        // Once the key is accepted, an overlong context is the only refusal expected here, so the
        // whole message is compared, with the actual length in it.
        ASSERT_FALSE(sig);
        EXPECT_EQ(sig.error().Message(), "pq: ML-DSA context is " + std::to_string(ctx.size()) +
                                             " bytes, at most 255 allowed");
        ++refused;
      }
    }
  }
  // Cases without msg are skipped silently, so these floors keep a file that was mostly skipped
  // from passing.
  EXPECT_GT(signedCases, 50);
  EXPECT_GT(refused, 0);
}

TEST(MLDSA, WycheproofSignFromSeed) {
  RunSigningFile("wycheproof/mldsa_65_sign_seed_test.json", true);
}

TEST(MLDSA, WycheproofSignFromExpandedKey) {
  RunSigningFile("wycheproof/mldsa_65_sign_noseed_test.json", false);
}

TEST(MLDSA, WycheproofVerify) {
  const auto doc = LoadJson("wycheproof/mldsa_65_verify_test.json");
  int valid = 0, invalid = 0;
  for (const auto& g : doc["testGroups"]) {
    const Bytes pk = Hex(g["publicKey"].get<std::string>());
    // Length alone decides whether a public key is acceptable: the check must agree with the size
    // comparison for every group.
    EXPECT_EQ(static_cast<bool>(MLDSACheckPublicKey(pk)), pk.size() == MLDSAPublicKeySize);
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      const bool want = t["result"] == "valid";
      // Keys and signatures of the wrong length go through here too and must give false like any
      // other bad input.
      EXPECT_EQ(MLDSAVerify(pk, Field(t, "msg"), Field(t, "ctx"), Field(t, "sig")), want);
      ++(want ? valid : invalid);
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// Gives each test its own key, derived again from 32 bytes of 0x11, so a test may alter it without
// affecting the others. A fatal failure in SetUp keeps the test body from running with an empty
// key.
class MLDSAKey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = MLDSAKeyFromSeed(Bytes(32, 0x11));
    ASSERT_TRUE(k);
    key = std::move(*k);
  }
  MLDSAPrivateKey key;
  const Bytes msg = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  const Bytes ctx = {'f', 'e', 'r', 'r', 'o'};
};

TEST_F(MLDSAKey, KeyHasItsParts) {
  EXPECT_EQ(key.Seed.size(), MLDSASeedSize);
  EXPECT_EQ(key.Expanded.size(), MLDSAExpandedKeySize);
  EXPECT_EQ(key.Public.size(), MLDSAPublicKeySize);
  // The expanded encoding holds no public key, so parsing has to compute it again; equality shows
  // that both routes reach the same one.
  auto again = MLDSAKeyFromExpanded(key.Expanded);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Public, key.Public);
}

// Hedged signing: two signatures of the same message differ and both verify; the zero-rnd
// form is deterministic.
TEST_F(MLDSAKey, HedgedAndDeterministicSigning) {
  auto a = MLDSASign(key, msg, ctx);
  auto b = MLDSASign(key, msg, ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), MLDSASignatureSize);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(MLDSAVerify(key.Public, msg, ctx, *a));
  EXPECT_TRUE(MLDSAVerify(key.Public, msg, ctx, *b));
  const Bytes zero(32, 0);
  EXPECT_EQ(*MLDSASignWithRandom(key, msg, ctx, zero), *MLDSASignWithRandom(key, msg, ctx, zero));
}

// The signing state the key carries only saves work: a key without it (assembled by hand from
// the expanded form) signs the same, and one whose expanded form is malformed is refused.
TEST_F(MLDSAKey, SigningStateOnlySavesWork) {
  ASSERT_TRUE(key.Signing);
  MLDSAPrivateKey bare;
  bare.Expanded = key.Expanded;
  bare.Public = key.Public;
  // Both calls need the same fixed rnd, since fresh randomness would make the signatures differ
  // whatever the state.
  const Bytes rnd(32, 0x5a);
  auto held = MLDSASignWithRandom(key, msg, ctx, rnd);
  auto derived = MLDSASignWithRandom(bare, msg, ctx, rnd);
  ASSERT_TRUE(held && derived);
  EXPECT_EQ(*held, *derived);
  // The encoding starts with rho (32 bytes), K (32) and tr (64), so s1 begins at 32 + 32 + 64 =
  // 128.
  bare.Expanded[128] = 0xff;  // first s1 coefficients: 4 - 15, out of range
  EXPECT_FALSE(MLDSASignWithRandom(bare, msg, ctx, rnd));
}

// Anything changed (message, context, signature, key) fails verification.
TEST_F(MLDSAKey, VerifyRejectsChanges) {
  auto sig = MLDSASign(key, msg, ctx);
  ASSERT_TRUE(sig);
  Bytes otherMsg = msg;
  otherMsg.back() ^= 1;
  EXPECT_FALSE(MLDSAVerify(key.Public, otherMsg, ctx, *sig));
  EXPECT_FALSE(MLDSAVerify(key.Public, msg, {}, *sig));
  EXPECT_FALSE(MLDSAVerify(key.Public, msg, Bytes{'f', 'e', 'r', 'r', 'p'}, *sig));
  // The positions cover each part of the 3309-byte signature at its edges: the challenge hash is
  // bytes 0..47, z is 48..3247 (5 polynomials of 640 bytes) and the hint is 3248..3308.
  for (size_t pos : {0, 47, 48, 1000, 3247, 3308}) {
    Bytes bad = *sig;
    bad[pos] ^= 0x04;
    EXPECT_FALSE(MLDSAVerify(key.Public, msg, ctx, bad)) << "byte " << pos;
  }
  // This key is well formed and of the right size, so only the signature equation can fail.
  auto other = MLDSAKeyFromSeed(Bytes(32, 0x12));
  ASSERT_TRUE(other);
  EXPECT_FALSE(MLDSAVerify(other->Public, msg, ctx, *sig));
  Bytes shortSig(sig->begin(), sig->end() - 1);
  EXPECT_FALSE(MLDSAVerify(key.Public, msg, ctx, shortSig));
  Bytes shortKey(key.Public.begin(), key.Public.end() - 1);
  EXPECT_FALSE(MLDSAVerify(shortKey, msg, ctx, *sig));
}

TEST_F(MLDSAKey, ContextLengthLimit) {
  // The context length is signed as a single byte, so 255 is the largest that fits; 256 would wrap
  // to 0.
  const Bytes longest(255, 'c'), tooLong(256, 'c');
  auto sig = MLDSASign(key, msg, longest);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(MLDSAVerify(key.Public, msg, longest, *sig));
  auto bad = MLDSASign(key, msg, tooLong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "pq: ML-DSA context is 256 bytes, at most 255 allowed");
  EXPECT_FALSE(MLDSAVerify(key.Public, msg, tooLong, *sig));
}

TEST(MLDSA, SizeErrors) {
  EXPECT_EQ(MLDSAKeyFromSeed(Bytes(31)).error().Message(), "pq: ML-DSA seed is 31 bytes, want 32");
  EXPECT_EQ(MLDSACheckPublicKey(Bytes(1951)).error().Message(),
            "pq: ML-DSA public key is 1951 bytes, want 1952");
  EXPECT_TRUE(MLDSACheckPublicKey(Bytes(1952)));
  auto key = MLDSAKeyFromSeed(Bytes(32, 1));
  ASSERT_TRUE(key);
  // An empty message and an empty context are both legal, which leaves the randomness as the only
  // fault.
  EXPECT_EQ(MLDSASignWithRandom(*key, {}, {}, Bytes(31)).error().Message(),
            "pq: ML-DSA signing randomness is 31 bytes, want 32");
  // A default-constructed key has no expanded form to sign with.
  EXPECT_FALSE(MLDSASign(MLDSAPrivateKey{}, {}, {}));
  // One byte short of the 4032 that an expanded key takes.
  EXPECT_FALSE(MLDSAKeyFromExpanded(Bytes(4031)));
}

}  // namespace
}  // namespace ferroglyph::pq
