#include "crypt/sign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "crypt/errors.h"
#include "crypt/header.h"
#include "crypt/random.h"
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

// Feeds `m` to `update` in pieces of random sizes, empty pieces included.
template <class F>
void inPieces(ByteView m, std::mt19937& rng, F update) {
  size_t at = 0;
  while (at < m.size()) {
    const size_t n = std::min<size_t>(m.size() - at, rng() % 3 == 0 ? 0 : 1 + rng() % 5000);
    update(m.subspan(at, n));
    at += n;
  }
  update(ByteView());
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (n != 0) randombytes_buf(b.data(), b.size());  // an empty vector's data() may be null
  return b;
}

// Bytes drawn from a seeded generator: the same on every run.
Bytes seededBytes(size_t n, std::mt19937& g) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

using Point = std::array<uint8_t, 32>;
const Point kNeutral = {1};

// [n]P by doubling and adding, for any point of the curve (libsodium's own scalar
// multiplication takes only points of the prime-order subgroup).
Point times(ByteView n, const Point& p) {
  Point r = kNeutral;
  for (int bit = 255; bit >= 0; --bit) {
    EXPECT_EQ(crypto_core_ed25519_add(r.data(), r.data(), r.data()), 0);
    if ((n[bit / 8] >> (bit % 8)) & 1) {
      EXPECT_EQ(crypto_core_ed25519_add(r.data(), r.data(), p.data()), 0);
    }
  }
  return r;
}

// A point of order 8: [L]X for a point X outside the prime-order subgroup.
Point torsionOfOrder8(std::mt19937& g) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (;;) {
    Point x;
    for (auto& b : x) b = static_cast<uint8_t>(g());
    x[31] &= 0x7f;
    Point check;
    if (crypto_core_ed25519_add(check.data(), x.data(), kNeutral.data()) != 0) continue;
    const Point t = times(ByteView(order, 32), x);
    const uint8_t four[32] = {4};
    if (times(ByteView(four, 32), t) != kNeutral) return t;
  }
}

TEST(Ed25519Stream, SignsAsLibsodiumDoes) {
  ASSERT_TRUE(sodiumReady());
  std::mt19937 rng(20261217);
  // A key whose public half carries a torsion part: libsodium signs with it as it is.
  uint8_t pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  const Point t8 = torsionOfOrder8(rng);
  Point mixed;
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk, t8.data()), 0);
  Bytes mixedKey(sk, sk + 32);
  mixedKey.insert(mixedKey.end(), mixed.begin(), mixed.end());
  for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{128}, size_t{1000},
                   size_t{200000}}) {
    for (int key = 0; key < 4; ++key) {
      SCOPED_TRACE(::testing::Message() << n << " bytes, key " << key);
      Bytes expanded(64);
      if (key == 3) {
        expanded = mixedKey;
      } else {
        uint8_t p[32];
        crypto_sign_keypair(p, expanded.data());
      }
      const Bytes m = randomBytes(n);
      uint8_t want[64];
      crypto_sign_detached(want, nullptr, m.data(), m.size(), expanded.data());
      Ed25519StreamSigner s(expanded);
      inPieces(m, rng, [&](ByteView b) { s.Update(b); });
      s.Rewind();
      inPieces(m, rng, [&](ByteView b) { s.Update(b); });
      const auto got = s.Finish();
      ASSERT_TRUE(got);
      EXPECT_EQ(HexEncode(*got), HexEncode(ByteView(want, 64)));
      EXPECT_EQ(HexEncode(ed25519Sign(expanded, m)), HexEncode(ByteView(want, 64)));
      Ed25519StreamVerifier v(ByteView(expanded).subspan(32), *got);
      inPieces(m, rng, [&](ByteView b) { v.Update(b); });
      EXPECT_EQ(v.Finish(), crypto_sign_verify_detached(want, m.data(), m.size(),
                                                        expanded.data() + 32) == 0);
    }
  }
}

// A second reading that differs from the first gives no signature: its nonce would be that of
// another message.
TEST(Ed25519Stream, RefusesASecondReadingThatDiffers) {
  ASSERT_TRUE(sodiumReady());
  uint8_t pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  const Bytes m = randomBytes(1000);
  for (size_t at : {size_t{0}, size_t{500}, size_t{999}}) {
    Bytes other = m;
    other[at] ^= 1;
    Ed25519StreamSigner s(ByteView(sk, 64));
    s.Update(m);
    s.Rewind();
    s.Update(other);
    EXPECT_FALSE(s.Finish()) << at;
  }
  Ed25519StreamSigner shorter(ByteView(sk, 64));
  shorter.Update(m);
  shorter.Rewind();
  shorter.Update(ByteView(m).first(999));
  EXPECT_FALSE(shorter.Finish());
}

// The streaming verification accepts exactly what crypto_sign_verify_detached accepts.
TEST(Ed25519Stream, VerifiesAsLibsodiumDoes) {
  ASSERT_TRUE(sodiumReady());
  // Every key, message and point below comes from this generator, so the cases are the same
  // set on every run, among them torsion-key signatures that verify and ones that do not.
  std::mt19937 rng(7);
  const Point t8 = torsionOfOrder8(rng);
  std::vector<Point> small;
  for (uint8_t i = 0; i < 8; ++i) {
    const uint8_t n[32] = {i};
    small.push_back(times(ByteView(n, 32), t8));
  }
  // y = p + k for k below 19: encodings past p, of the points whose y is k.
  std::vector<Point> nonCanonical;
  for (uint8_t k = 0; k < 19; ++k) {
    Point e;
    e.fill(0xff);
    e[0] = static_cast<uint8_t>(0xed + k);
    e[31] = 0x7f;
    nonCanonical.push_back(e);
    e[31] = 0xff;
    nonCanonical.push_back(e);
  }
  const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

  struct Case {
    std::string name;
    Bytes pk, sig, msg;
  };
  std::vector<Case> cases;
  uint8_t pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, seededBytes(crypto_sign_SEEDBYTES, rng).data());
  const Bytes msg = seededBytes(777, rng);
  Bytes sig(64);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk);
  const Bytes pkb(pk, pk + 32);
  cases.push_back({"valid", pkb, sig, msg});
  cases.push_back({"empty message", pkb, [&] {
                     Bytes s(64);
                     crypto_sign_detached(s.data(), nullptr, nullptr, 0, sk);
                     return s;
                   }(), {}});
  for (size_t i = 0; i < 64; ++i) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes s = sig;
      s[i] ^= bit;
      cases.push_back({"signature byte " + std::to_string(i) + " ^ " + std::to_string(bit), pkb, s, msg});
    }
  }
  for (size_t i = 0; i < 32; ++i) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes p = pkb;
      p[i] ^= bit;
      cases.push_back({"key byte " + std::to_string(i) + " ^ " + std::to_string(bit), p, sig, msg});
    }
  }
  {
    // S + L: the same point equation, a non-canonical scalar.
    Bytes s = sig;
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      carry += s[32 + i] + order[i];
      s[32 + i] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    cases.push_back({"S + L", pkb, s, msg});
    std::copy(order, order + 32, s.begin() + 32);
    cases.push_back({"S = L", pkb, s, msg});
  }
  for (size_t i = 0; i < small.size(); ++i) {
    Bytes s = sig;
    std::copy(small[i].begin(), small[i].end(), s.begin());
    cases.push_back({"R of small order " + std::to_string(i), pkb, s, msg});
    cases.push_back({"A of small order " + std::to_string(i), Bytes(small[i].begin(), small[i].end()), sig, msg});
    // A small-order key signs a message with R = [S]B - [k]A = [S]B - small: S = 0 and R the
    // negated small point makes an equation that holds.
    Bytes forged(64, 0);
    Point neg;
    crypto_core_ed25519_sub(neg.data(), kNeutral.data(), small[i].data());
    std::copy(neg.begin(), neg.end(), forged.begin());
    cases.push_back({"forgery under small-order A " + std::to_string(i), Bytes(small[i].begin(), small[i].end()), forged, msg});
  }
  for (size_t i = 0; i < nonCanonical.size(); ++i) {
    Bytes s = sig;
    std::copy(nonCanonical[i].begin(), nonCanonical[i].end(), s.begin());
    cases.push_back({"non-canonical R " + std::to_string(i), pkb, s, msg});
    cases.push_back({"non-canonical A " + std::to_string(i), Bytes(nonCanonical[i].begin(), nonCanonical[i].end()), sig, msg});
  }
  {
    // A key with a torsion part: libsodium accepts it, and a signature made with it verifies
    // for about one message in eight (5 of these 48: both kinds are among the cases).
    Point mixed;
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk, t8.data()), 0);
    Bytes mk(sk, sk + 32);
    mk.insert(mk.end(), mixed.begin(), mixed.end());
    int accepted = 0;
    for (int i = 0; i < 48; ++i) {
      const Bytes m = seededBytes(50 + i, rng);
      Bytes s(64);
      crypto_sign_detached(s.data(), nullptr, m.data(), m.size(), mk.data());
      accepted += crypto_sign_verify_detached(s.data(), m.data(), m.size(), mixed.data()) == 0;
      cases.push_back({"key with a torsion part " + std::to_string(i), Bytes(mixed.begin(), mixed.end()), s, m});
    }
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 48);
    // R of small order in an equation that holds: with that key, R = [j]T and S = k a mod L
    // balance when k + j is a multiple of 8 (k = SHA-512(R ‖ A ‖ M) mod L).
    uint8_t az[64];
    crypto_hash_sha512(az, sk, 32);
    az[0] &= 248;
    az[31] &= 127;
    az[31] |= 64;
    uint8_t wide[64] = {}, a[32];
    std::copy(az, az + 32, wide);
    crypto_core_ed25519_scalar_reduce(a, wide);
    int made = 0;
    for (int i = 0; made < 8 && i < 2000; ++i) {
      const uint8_t j = static_cast<uint8_t>(made);
      const Bytes m = seededBytes(20, rng);
      uint8_t hram[64], k[32];
      crypto_hash_sha512_state h;
      crypto_hash_sha512_init(&h);
      crypto_hash_sha512_update(&h, small[j].data(), 32);
      crypto_hash_sha512_update(&h, mixed.data(), 32);
      crypto_hash_sha512_update(&h, m.data(), m.size());
      crypto_hash_sha512_final(&h, hram);
      crypto_core_ed25519_scalar_reduce(k, hram);
      if (((k[0] & 7) + j) % 8 != 0) continue;
      Bytes s(small[j].begin(), small[j].end());
      s.resize(64);
      crypto_core_ed25519_scalar_mul(s.data() + 32, k, a);
      cases.push_back({"R of small order in a balanced equation " + std::to_string(j),
                       Bytes(mixed.begin(), mixed.end()), s, m});
      ++made;
    }
    EXPECT_EQ(made, 8);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool want =
        crypto_sign_verify_detached(c.sig.data(), c.msg.data(), c.msg.size(), c.pk.data()) == 0;
    Ed25519StreamVerifier v(c.pk, c.sig);
    inPieces(c.msg, rng, [&](ByteView b) { v.Update(b); });
    EXPECT_EQ(v.Finish(), want);
    EXPECT_EQ(ed25519Verify(c.pk, c.msg, c.sig), want);
  }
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
