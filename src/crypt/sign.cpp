#include "crypt/sign.h"

#include <algorithm>
#include <cstring>

#include "base/parallel.h"
#include "crypt/errors.h"
#include "crypt/random.h"

namespace ferroglyph::crypt {

static_assert(kEd25519SignatureSize + pq::MLDSASignatureSize == kSignatureSize);

namespace {

using Point = std::array<uint8_t, 32>;
using Scalar = std::array<uint8_t, 32>;

// The encoding of the neutral element (x = 0, y = 1).
constexpr Point kIdentity = {1};

// A 32-byte little-endian value reduced modulo the group order L.
Scalar reduce32(const uint8_t* v) {
  uint8_t wide[64] = {};
  std::memcpy(wide, v, 32);
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  sodium_memzero(wide, sizeof wide);
  return out;
}

Scalar reduce64(const uint8_t* v) {
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), v);
  return out;
}

// [n]B for a reduced scalar; zero gives the neutral element (libsodium refuses to give it).
Point baseTimes(const Scalar& n) {
  if (sodium_is_zero(n.data(), n.size()) != 0) return kIdentity;
  Point q;
  (void)crypto_scalarmult_ed25519_base_noclamp(q.data(), n.data());
  return q;
}

// Whether the encoding's y is below p = 2^255 - 19 (the sign bit aside).
bool canonicalY(const uint8_t* s) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i > 0; --i) {
    if (s[i] != 0xff) return true;
  }
  return s[0] < 0xed;
}

// Point arithmetic on public values. add and sub fail when an input is not on the curve.
bool add(Point& r, const uint8_t* p, const uint8_t* q) {
  return crypto_core_ed25519_add(r.data(), p, q) == 0;
}

// [8]P; fails when P is not on the curve.
bool timesEight(Point& r, const uint8_t* p) {
  Point t;
  if (!add(t, p, p)) return false;
  if (!add(r, t.data(), t.data())) return false;
  return add(r, r.data(), r.data());
}

// [h]A for any point A of the curve that is not of small order: A is split into its part in
// the prime-order subgroup, P = [1/8 mod L]([8]A), where libsodium's scalar multiplication
// works, and a torsion part T = A - P of order dividing 8, so that [h]A = [h]P + [h mod 8]T.
bool times(Point& r, const Scalar& h, const uint8_t* a) {
  static const Scalar inv8 = [] {
    Scalar eight = {8}, inv;
    crypto_core_ed25519_scalar_invert(inv.data(), eight.data());
    return inv;
  }();
  Point q, p, t, hp;
  if (!timesEight(q, a)) return false;
  if (crypto_scalarmult_ed25519_noclamp(p.data(), inv8.data(), q.data()) != 0) return false;
  if (crypto_core_ed25519_sub(t.data(), a, p.data()) != 0) return false;
  if (sodium_is_zero(h.data(), h.size()) != 0) {
    hp = kIdentity;
  } else if (crypto_scalarmult_ed25519_noclamp(hp.data(), h.data(), p.data()) != 0) {
    return false;
  }
  r = hp;
  for (int i = 0; i < (h[0] & 7); ++i) {
    if (!add(r, r.data(), t.data())) return false;
  }
  return true;
}

bool smallOrder(const uint8_t* p) {
  Point e;
  return timesEight(e, p) && sodium_memcmp(e.data(), kIdentity.data(), 32) == 0;
}

// Pieces from this size up are hashed two ways at once, one on a thread of its own.
constexpr size_t kTwoWays = size_t{64} << 10;

// Runs a and b, at once when the piece is long enough to pay for a thread (and one can be had).
template <class A, class B>
void both(size_t n, A a, B b) {
  RunParallel(2, n >= kTwoWays ? 2 : 1, [&](size_t task, size_t) {
    if (task == 0) {
      a();
    } else {
      b();
    }
  });
}

}  // namespace

Ed25519StreamSigner::Ed25519StreamSigner(ByteView expandedKey) {
  std::memset(prefix_, 0, sizeof prefix_);
  std::memset(a_, 0, sizeof a_);
  std::memset(nonceHash_, 0, sizeof nonceHash_);
  std::memset(r_, 0, sizeof r_);
  std::memset(R_, 0, sizeof R_);
  std::memset(A_, 0, sizeof A_);
  crypto_hash_sha512_init(&pass_);
  crypto_hash_sha512_init(&again_);
  if (expandedKey.size() != crypto_sign_SECRETKEYBYTES || sodium_init() < 0) return;
  usable_ = true;
  // The secret scalar is the clamped first half of SHA-512(seed), the nonce prefix its second.
  uint8_t az[64];
  crypto_hash_sha512(az, expandedKey.data(), 32);
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  const Scalar a = reduce32(az);
  std::memcpy(a_, a.data(), 32);
  std::memcpy(prefix_, az + 32, 32);
  sodium_memzero(az, sizeof az);
  std::memcpy(A_, expandedKey.data() + 32, 32);
  crypto_hash_sha512_update(&pass_, prefix_, 32);
}

Ed25519StreamSigner::~Ed25519StreamSigner() {
  sodium_memzero(&pass_, sizeof pass_);
  sodium_memzero(&again_, sizeof again_);
  sodium_memzero(prefix_, sizeof prefix_);
  sodium_memzero(a_, sizeof a_);
  sodium_memzero(nonceHash_, sizeof nonceHash_);
  sodium_memzero(r_, sizeof r_);
}

void Ed25519StreamSigner::Update(ByteView piece) {
  auto pass = [&] { crypto_hash_sha512_update(&pass_, piece.data(), piece.size()); };
  if (!second_) return pass();
  both(piece.size(), pass, [&] { crypto_hash_sha512_update(&again_, piece.data(), piece.size()); });
}

void Ed25519StreamSigner::Rewind() {
  // r = SHA-512(prefix ‖ M) mod L, R = [r]B; the challenge hash starts with R ‖ A.
  crypto_hash_sha512_final(&pass_, nonceHash_);
  const Scalar r = reduce64(nonceHash_);
  std::memcpy(r_, r.data(), 32);
  const Point R = baseTimes(r);
  std::memcpy(R_, R.data(), 32);
  crypto_hash_sha512_init(&pass_);
  crypto_hash_sha512_update(&pass_, R_, 32);
  crypto_hash_sha512_update(&pass_, A_, 32);
  crypto_hash_sha512_update(&again_, prefix_, 32);
  second_ = true;
}

std::optional<std::array<uint8_t, 64>> Ed25519StreamSigner::Finish() {
  if (!usable_ || !second_) return std::nullopt;
  uint8_t again[64], hram[64];
  crypto_hash_sha512_final(&again_, again);
  crypto_hash_sha512_final(&pass_, hram);
  const bool same = sodium_memcmp(again, nonceHash_, 64) == 0;
  sodium_memzero(again, sizeof again);
  if (!same) return std::nullopt;
  // S = (k a + r) mod L with k = SHA-512(R ‖ A ‖ M) mod L.
  const Scalar k = reduce64(hram);
  Scalar ka, s;
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a_);
  crypto_core_ed25519_scalar_add(s.data(), ka.data(), r_);
  sodium_memzero(ka.data(), ka.size());
  std::array<uint8_t, 64> sig;
  std::memcpy(sig.data(), R_, 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  return sig;
}

Ed25519StreamVerifier::Ed25519StreamVerifier(ByteView publicKey, ByteView signature) {
  std::memset(A_, 0, sizeof A_);
  std::memset(sig_, 0, sizeof sig_);
  crypto_hash_sha512_init(&h_);
  sized_ = publicKey.size() == crypto_sign_PUBLICKEYBYTES &&
           signature.size() == crypto_sign_BYTES && sodium_init() >= 0;
  if (!sized_) return;
  std::memcpy(A_, publicKey.data(), 32);
  std::memcpy(sig_, signature.data(), 64);
  crypto_hash_sha512_update(&h_, sig_, 32);
  crypto_hash_sha512_update(&h_, A_, 32);
}

void Ed25519StreamVerifier::Update(ByteView piece) {
  crypto_hash_sha512_update(&h_, piece.data(), piece.size());
}

bool Ed25519StreamVerifier::Finish() {
  uint8_t hram[64];
  crypto_hash_sha512_final(&h_, hram);
  if (!sized_) return false;
  // S must be below L: it is when reducing it changes nothing.
  const Scalar s = reduce32(sig_ + 32);
  if (sodium_memcmp(s.data(), sig_ + 32, 32) != 0) return false;
  if (!canonicalY(A_)) return false;
  Point q;
  if (!timesEight(q, A_) || sodium_memcmp(q.data(), kIdentity.data(), 32) == 0) return false;
  // [S]B - [k]A must be R, and R not of small order. Only the canonical encoding of a point
  // can equal what is computed here, so no other encoding of R is ever accepted.
  const Scalar k = reduce64(hram);
  Point kA, check;
  if (!times(kA, k, A_)) return false;
  const Point sB = baseTimes(s);
  if (crypto_core_ed25519_sub(check.data(), sB.data(), kA.data()) != 0) return false;
  if (sodium_memcmp(check.data(), sig_, 32) != 0) return false;
  return !smallOrder(check.data());
}

std::array<uint8_t, 64> ed25519Sign(ByteView expandedKey, ByteView message) {
  Ed25519StreamSigner s(expandedKey);
  s.Update(message);
  s.Rewind();
  s.Update(message);
  return s.Finish().value_or(std::array<uint8_t, 64>{});
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  Ed25519StreamVerifier v(publicKey, signature);
  v.Update(message);
  return v.Finish();
}

Result<PayloadSigner> PayloadSigner::Make(const PrivateIdentity* signer,
                                          const Digest& fingerprint,
                                          const SigningRandom* random) {
  if (signer == nullptr) return Fail(Errorf("crypt: signing needs a private identity"));
  if (signer->ed25519.size() != crypto_sign_SECRETKEYBYTES || !sodiumReady()) {
    return Fail(Errorf("crypt: the identity has no usable Ed25519 key"));
  }
  auto mu = pq::MLDSAMessageHash::ForPrivateKey(signer->mldsa, AsBytes(kSignatureLabel));
  if (!mu) return Fail(Wrapf(mu.error(), "crypt: ML-DSA signing: {}"));
  PayloadSigner s;
  s.signer_ = signer;
  s.ed_ = std::make_unique<Ed25519StreamSigner>(signer->ed25519);
  s.mu_.emplace(std::move(*mu));
  if (random != nullptr) s.random_ = *random;
  // label ‖ signer's public encoding ‖ recipient fingerprint, then the payload
  const Bytes pub = signer->Public.Bytes();
  s.prefix_.reserve(kSignatureLabel.size() + pub.size() + fingerprint.size());
  const ByteView label = AsBytes(kSignatureLabel);
  s.prefix_.insert(s.prefix_.end(), label.begin(), label.end());
  s.prefix_.insert(s.prefix_.end(), pub.begin(), pub.end());
  s.prefix_.insert(s.prefix_.end(), fingerprint.begin(), fingerprint.end());
  s.ed_->Update(s.prefix_);
  s.mu_->Absorb(s.prefix_);
  return s;
}

void PayloadSigner::Write(ByteView piece) {
  if (second_) return ed_->Update(piece);
  both(piece.size(), [&] { ed_->Update(piece); }, [&] { mu_->Absorb(piece); });
}

Status PayloadSigner::Rewind() {
  ed_->Rewind();
  second_ = true;
  ed_->Update(prefix_);
  const auto mu = mu_->Sum();
  auto dsa = random_ ? pq::MLDSASignMuWithRandom(signer_->mldsa, mu, *random_)
                     : pq::MLDSASignMu(signer_->mldsa, mu);
  if (!dsa) return Fail(Wrapf(dsa.error(), "crypt: ML-DSA signing: {}"));
  mldsa_ = std::move(*dsa);
  return {};
}

Result<Bytes> PayloadSigner::Finish() {
  const auto ed = ed_->Finish();
  if (!ed) return Fail(ErrPayloadChanged);
  Bytes sig(ed->begin(), ed->end());
  sig.insert(sig.end(), mldsa_.begin(), mldsa_.end());
  return sig;
}

Result<PayloadVerifier> PayloadVerifier::Make(const PublicIdentity& signer,
                                              const Digest& fingerprint, ByteView signature) {
  if (signature.size() != kSignatureSize) {
    return Fail(Wrapf(ErrBadSignature, "{}: signature block is {} bytes, expected {}",
                      signature.size(), kSignatureSize));
  }
  sodiumReady();
  PayloadVerifier v;
  v.ed_.emplace(signer.ed25519, signature.first(kEd25519SignatureSize));
  // A malformed ML-DSA key fails the ML-DSA half at Finish, as the whole-message check did.
  auto mu = pq::MLDSAMessageHash::ForPublicKey(signer.mldsa, AsBytes(kSignatureLabel));
  if (mu) v.mu_.emplace(std::move(*mu));
  v.mldsaPublic_.assign(signer.mldsa.begin(), signer.mldsa.end());
  const ByteView dsa = signature.subspan(kEd25519SignatureSize);
  v.mldsa_.assign(dsa.begin(), dsa.end());
  const Bytes pub = signer.Bytes();
  const ByteView label = AsBytes(kSignatureLabel);
  v.Write(label);
  v.Write(pub);
  v.Write(fingerprint);
  return v;
}

void PayloadVerifier::Write(ByteView piece) {
  if (!mu_) return ed_->Update(piece);
  both(piece.size(), [&] { ed_->Update(piece); }, [&] { mu_->Absorb(piece); });
}

Status PayloadVerifier::Finish() {
  if (!ed_->Finish()) return Fail(Wrapf(ErrBadSignature, "{}: Ed25519 half"));
  if (!mu_ || !pq::MLDSAVerifyMu(mldsaPublic_, mu_->Sum(), mldsa_)) {
    return Fail(Wrapf(ErrBadSignature, "{}: ML-DSA half"));
  }
  return {};
}

Result<Bytes> Sign(ByteView payload, const PrivateIdentity* signer, const Digest& fingerprint,
                   const SigningRandom* random) {
  auto s = PayloadSigner::Make(signer, fingerprint, random);
  if (!s) return Fail(s.error());
  s->Write(payload);
  if (auto st = s->Rewind(); !st) return Fail(st.error());
  s->Write(payload);
  return s->Finish();
}

Status Verify(ByteView payload, const PublicIdentity& signer, const Digest& fingerprint,
              ByteView signature) {
  auto v = PayloadVerifier::Make(signer, fingerprint, signature);
  if (!v) return Fail(v.error());
  v->Write(payload);
  return v->Finish();
}

}  // namespace ferroglyph::crypt
