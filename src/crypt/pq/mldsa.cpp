// ML-DSA-65 (FIPS 204).
//
// The parameters, the ring and its arithmetic are in mldsa_params.h.
//
// Side channels: the signing key's values never steer a branch or an index. The secret-seeded
// samplers (ExpandS) decide acceptance with masks and advance their write position by the
// acceptance bit; the challenge sampler moves coefficients with masked sweeps; the norm and
// hint-count checks of the signing loop are folded into one bit, and only that bit (whether
// this attempt is rejected, which FIPS 204 allows to be seen) is branched on.
#include "crypt/pq/mldsa.h"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>

#include "crypt/pq/ct.h"
#include "crypt/pq/dispatch.h"
#include "crypt/pq/keccak.h"
#include "crypt/pq/keccak_x4.h"
#include "crypt/pq/mldsa_kernels.h"
#include "crypt/pq/mldsa_params.h"

namespace ferroglyph::pq {

namespace detail {

using namespace dsa;

namespace {

constexpr size_t kCTildeBytes = 48;  // lambda / 4

constexpr size_t kT1Bytes = 320;   // 256 x 10 bits
constexpr size_t kEtaBytes = 128;  // 256 x 4 bits
constexpr size_t kT0Bytes = 416;   // 256 x 13 bits
constexpr size_t kZBytes = 640;    // 256 x 20 bits
constexpr size_t kW1Bytes = 128;   // 256 x 4 bits
constexpr size_t kSkBytes = 32 + 32 + 64 + (kL + kK) * kEtaBytes + kK * kT0Bytes;
static_assert(32 + kK * kT1Bytes == MLDSAPublicKeySize);
static_assert(kSkBytes == 4032);
static_assert(kCTildeBytes + kL * kZBytes + kOmega + kK == MLDSASignatureSize);

// ---------------------------------------------------------------------------------------------
// Polynomials.

struct Poly {
  int32_t c[kN];
};
struct VecL {
  Poly p[kL];
};
struct VecK {
  Poly p[kK];
};
struct Matrix {
  Poly a[kK][kL];
};

void ntt(Poly& f) { FG_PQ_DISPATCH512(DsaNtt, f.c); }

// Inverse NTT, also multiplying by R (undoing the R^-1 left by pointwise products). Inputs must
// be below q in magnitude.
void invNtt(Poly& f) { FG_PQ_DISPATCH512(DsaInvNtt, f.c); }

void pointwise(Poly& r, const Poly& a, const Poly& b) {
  FG_PQ_DISPATCH512(DsaPointwise, r.c, a.c, b.c);
}

// r = InvNtt(a * b).
void mulInvNtt(Poly& r, const Poly& a, const Poly& b) {
  FG_PQ_DISPATCH512(DsaMulInvNtt, r.c, a.c, b.c);
}

void pointwiseAcc(Poly& r, const Poly& a, const Poly& b) {
  FG_PQ_DISPATCH512(DsaPointwiseAcc, r.c, a.c, b.c);
}

// r = A-hat * v-hat followed by the inverse NTT, row by row: exact values, reduced.
void matMulInv(VecK& r, const Matrix& a, const VecL& v) {
  static_assert(sizeof(VecL) == kL * kN * sizeof(int32_t));
  for (int i = 0; i < kK; ++i) FG_PQ_DISPATCH512(DsaRowInvNtt, r.p[i].c, a.a[i][0].c, v.p[0].c);
}

// ---------------------------------------------------------------------------------------------
// Bit packing, little-endian bit order, B bits per value (values already in [0, 2^B)).

// Bit packing of 256 values of B bits (32 B bytes).
template <int B>
void packBits(uint8_t* out, const uint32_t* v) {
  if constexpr (B == 4) {  // two to a byte, in a loop the compiler vectorises
    for (int i = 0; i < kN / 2; ++i) out[i] = static_cast<uint8_t>(v[2 * i] | (v[2 * i + 1] << 4));
    return;
  }
  // Eight values fill B bytes, assembled in 64-bit words; every position is a constant once
  // the loop is unrolled, so there is no branch.
  constexpr int kWords = (8 * B + 63) / 64;
  uint8_t g[8 * (kWords + 1)];
  for (int base = 0; base < kN; base += 8, out += B) {
    uint64_t w[kWords + 1] = {};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const int p = i * B;
      const uint64_t x = v[base + i];
      w[p / 64] |= x << (p % 64);
      if (p % 64 + B > 64) w[p / 64 + 1] |= x >> (64 - p % 64);
    }
    for (int k = 0; k <= kWords; ++k) StoreLe64(g + 8 * k, w[k]);
    std::memcpy(out, g, B);
  }
  Wipe(g, sizeof g);
}

template <int B>
void unpackBits(uint32_t* v, const uint8_t* in) {
  if constexpr (B == 4) {
    for (int i = 0; i < kN / 2; ++i) {
      v[2 * i] = in[i] & 0x0fu;
      v[2 * i + 1] = in[i] >> 4;
    }
    return;
  }
  // Eight values take B bytes: each group is copied to a buffer with room for an 8-byte load at
  // every value's first byte, and the values are read without branches.
  constexpr uint64_t mask = (uint64_t{1} << B) - 1;
  uint8_t g[B + 8] = {};
  for (int base = 0; base < kN; base += 8, in += B) {
    std::memcpy(g, in, B);
    for (int i = 0; i < 8; ++i) {
      v[base + i] = static_cast<uint32_t>((LoadLe64(g + (i * B) / 8) >> ((i * B) % 8)) & mask);
    }
  }
  Wipe(g, sizeof g);
}

// BitPack(w, a, b): each coefficient stored as b - w.
template <int B>
void packOffset(uint8_t* out, const Poly& f, int32_t b) {
  uint32_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = static_cast<uint32_t>(b - f.c[i]);
  packBits<B>(out, v);
  Wipe(v, sizeof v);
}

template <int B>
void unpackOffset(Poly& f, const uint8_t* in, int32_t b) {
  uint32_t v[kN];
  unpackBits<B>(v, in);
  for (int i = 0; i < kN; ++i) f.c[i] = b - static_cast<int32_t>(v[i]);
  Wipe(v, sizeof v);
}

// ---------------------------------------------------------------------------------------------
// Rounding.

// Power2Round of a canonical coefficient: a = a1 * 2^13 + a0 with a0 in (-2^12, 2^12].
inline void power2Round(int32_t a, int32_t& a1, int32_t& a0) {
  a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  a0 = a - (a1 << kD);
}

// ---------------------------------------------------------------------------------------------
// Sampling.

// Room for the jobs of one run: the matrix, the secret vectors and a hash.
using Jobs = LaneJobs<kK * kL + kK + kL + 2>;

// RejNTTPoly for every entry of A-hat as lane jobs: A-hat[r][s] = RejNTTPoly(rho || s || r).
// The object holds what the jobs refer to, so it must outlive their run.
class MatrixSampling {
 public:
  void Queue(Jobs& jobs, Matrix& a, const uint8_t* rho) {
    for (int r = 0; r < kK; ++r) {
      for (int s = 0; s < kL; ++s) {
        const int e = r * kL + s;
        index_[e][0] = static_cast<uint8_t>(s);
        index_[e][1] = static_cast<uint8_t>(r);
        take_[e] = RejectionFill<int32_t>(a.a[r][s].c, kN, FG_PQ_PICK(DsaRejUniform));
        jobs.Add(Shake128::kRate, 0x1f, std::span<const uint8_t>(rho, 32), index_[e]).take =
            take_[e];
      }
    }
  }

 private:
  uint8_t index_[kK * kL][2];
  RejectionFill<int32_t> take_[kK * kL];
};

// ExpandS as lane jobs: s1[r] = RejBoundedPoly(rho' || r), s2[r] = RejBoundedPoly(rho' || r + l)
// (2-byte counters). The object must outlive the run.
class SecretSampling {
 public:
  void Queue(Jobs& jobs, VecL& s1, VecK& s2, const uint8_t* rhoPrime) {
    for (int i = 0; i < kL + kK; ++i) {
      index_[i][0] = static_cast<uint8_t>(i);
      index_[i][1] = 0;
      take_[i] =
          RejectionFill<int32_t>(i < kL ? s1.p[i].c : s2.p[i - kL].c, kN, FG_PQ_PICK(DsaRejEta));
      jobs.Add(Shake256::kRate, 0x1f, std::span<const uint8_t>(rhoPrime, 64), index_[i]).take =
          take_[i];
    }
  }

 private:
  uint8_t index_[kL + kK][2];
  RejectionFill<int32_t> take_[kL + kK];
};

constexpr size_t kMaskBlocks = (kZBytes + Shake256::kRate - 1) / Shake256::kRate;  // 5

// ExpandMask's polynomials y = BitUnpack(H(rho'' || n), gamma1 - 1, gamma1), made as lane jobs.
// Those of the next attempt are queued beside the current attempt's challenge hash (Queue), so
// that the hash's permutations are shared; they are kept here until Fill takes them.
class MaskStream {
 public:
  explicit MaskStream(const uint8_t rhoPP[64]) : rhoPP_(rhoPP) {
    for (int& n : nonce_) n = -1;  // nothing made yet
  }
  MaskStream(const MaskStream&) = delete;
  MaskStream& operator=(const MaskStream&) = delete;
  ~MaskStream() {
    Wipe(ready_, sizeof ready_);
    Wipe(jobs_, sizeof jobs_);
  }

  // Queues on jobs the polynomials of nonces kappa .. kappa + l - 1 not made or queued yet.
  void Queue(Jobs& jobs, int kappa) {
    for (int n = kappa; n < kappa + kL; ++n) {
      const int slot = n % kSlots;
      if (nonce_[slot] == n) continue;
      Job& j = jobs_[slot];
      std::memcpy(j.seed, rhoPP_, 64);
      j.seed[64] = static_cast<uint8_t>(n);
      j.seed[65] = static_cast<uint8_t>(n >> 8);
      j.blocks = 0;
      j.out = &ready_[slot];
      nonce_[slot] = n;
      jobs.Add(Shake256::kRate, 0x1f, j.seed).take = j;
    }
  }

  // y[r] = the polynomial of nonce kappa + r, made now if it was not queued before.
  void Fill(VecL& y, int kappa) {
    Jobs jobs;
    Queue(jobs, kappa);
    jobs.Run();
    for (int r = 0; r < kL; ++r) y.p[r] = ready_[(kappa + r) % kSlots];
  }

 private:
  static constexpr int kSlots = 2 * kL;  // one attempt's polynomials and the next one's
  struct Job {
    uint8_t seed[66];
    uint8_t buf[kMaskBlocks * Shake256::kRate];
    int blocks;
    Poly* out;
    bool operator()(const uint8_t* block, size_t rate) {
      std::memcpy(buf + blocks * rate, block, rate);
      if (++blocks < static_cast<int>(kMaskBlocks)) return false;
      FG_PQ_DISPATCH(DsaUnpackGamma1, out->c, buf);
      return true;
    }
  };
  const uint8_t* rhoPP_;
  Poly ready_[kSlots];
  Job jobs_[kSlots];
  int nonce_[kSlots];  // the nonce whose polynomial each slot holds (or is being made)
};

// SampleInBall(c-tilde): tau coefficients of +-1, as the consumer of the SHAKE-256 stream of
// c-tilde (one block nearly always suffices). The positions come from the stream; the swap
// c[i] = c[j], c[j] = sign is done by sweeping all positions up to i with masks, so that a
// challenge of a rejected attempt leaves no trace in the memory access pattern. The sweeps run
// on bytes (a quarter of the work of 32-bit lanes); the result is widened at the end.
class BallSampling {
 public:
  explicit BallSampling(Poly& c) : c_(c) { std::memset(small_, 0, sizeof small_); }
  BallSampling(const BallSampling&) = delete;
  BallSampling& operator=(const BallSampling&) = delete;
  ~BallSampling() {
    Wipe(small_, sizeof small_);
    Wipe(&signs_, sizeof signs_);
  }

  void Queue(Jobs& jobs, const uint8_t* ctilde) {
    jobs.Add(Shake256::kRate, 0x1f, std::span<const uint8_t>(ctilde, kCTildeBytes)).take = *this;
  }

  bool operator()(const uint8_t* block, size_t rate) {
    size_t pos = 0;
    if (i_ == kN - kTau && !started_) {
      for (int k = 0; k < 8; ++k) signs_ |= static_cast<uint64_t>(block[k]) << (8 * k);
      pos = 8;
      started_ = true;
    }
    for (; i_ < kN && pos < rate; ++pos) {
      const uint32_t j = block[pos];
      uint32_t reject = (static_cast<uint32_t>(i_) - j) >> 31;  // j > i
      FG_PQ_PUBLIC(&reject, sizeof reject);
      if (reject != 0) continue;
      const int32_t sign = 1 - 2 * static_cast<int32_t>(signs_ & 1);
      signs_ >>= 1;
      FG_PQ_DISPATCH512(DsaBallStep, small_, i_, static_cast<int32_t>(j), sign);
      ++i_;
    }
    if (i_ < kN) return false;
    for (int k = 0; k < kN; ++k) c_.c[k] = small_[k];
    return true;
  }

 private:
  Poly& c_;
  int8_t small_[kN];
  uint64_t signs_ = 0;
  int i_ = kN - kTau;
  bool started_ = false;
};

void sampleInBall(Poly& c, const uint8_t* ctilde) {
  Jobs jobs;
  BallSampling ball(c);
  ball.Queue(jobs, ctilde);
  jobs.Run();
}

// ---------------------------------------------------------------------------------------------
// Keys.

struct SecretKey {
  uint8_t rho[32];
  uint8_t key[32];
  uint8_t tr[64];
  VecL s1;
  VecK s2;
  VecK t0;
};

}  // namespace

// The key material of signing in the form the signing loop uses.
struct MLDSASigningState {
  uint8_t key[32];
  uint8_t tr[64];
  Matrix a;  // A-hat, public
  VecL s1Hat;
  VecK s2Hat, t0Hat;

  MLDSASigningState() = default;
  MLDSASigningState(const MLDSASigningState&) = delete;
  MLDSASigningState& operator=(const MLDSASigningState&) = delete;
  ~MLDSASigningState() {
    Wipe(key, sizeof key);
    Wipe(&s1Hat, sizeof s1Hat);
    Wipe(&s2Hat, sizeof s2Hat);
    Wipe(&t0Hat, sizeof t0Hat);
  }
};

struct MLDSASigningCache {
  std::once_flag once;
  std::unique_ptr<const MLDSASigningState> state;  // null when the expanded key is malformed
};

namespace {

// The signing state of an expanded key; null when an s1 or s2 coefficient is out of range.
std::unique_ptr<const MLDSASigningState> deriveSigningState(const uint8_t* expanded);

void encodePublic(uint8_t* pk, const uint8_t rho[32], const VecK& t1) {
  std::memcpy(pk, rho, 32);
  for (int i = 0; i < kK; ++i) {
    uint32_t v[kN];
    for (int j = 0; j < kN; ++j) v[j] = static_cast<uint32_t>(t1.p[i].c[j]);
    packBits<10>(pk + 32 + i * kT1Bytes, v);
  }
}

void encodeSecret(uint8_t* sk, const SecretKey& s) {
  uint8_t* p = sk;
  std::memcpy(p, s.rho, 32);
  std::memcpy(p + 32, s.key, 32);
  std::memcpy(p + 64, s.tr, 64);
  p += 128;
  for (int i = 0; i < kL; ++i, p += kEtaBytes) packOffset<4>(p, s.s1.p[i], kEta);
  for (int i = 0; i < kK; ++i, p += kEtaBytes) packOffset<4>(p, s.s2.p[i], kEta);
  for (int i = 0; i < kK; ++i, p += kT0Bytes) packOffset<13>(p, s.t0.p[i], 1 << (kD - 1));
}

// skDecode; false when an s1 or s2 coefficient is outside [-eta, eta] (the check reads every
// coefficient and decides once).
bool decodeSecret(SecretKey& s, const uint8_t* sk) {
  const uint8_t* p = sk;
  std::memcpy(s.rho, p, 32);
  std::memcpy(s.key, p + 32, 32);
  std::memcpy(s.tr, p + 64, 64);
  p += 128;
  uint32_t bad = 0;
  auto check = [&](const Poly& f) {
    for (int j = 0; j < kN; ++j) bad |= AtLeast(f.c[j], kEta + 1);
  };
  for (int i = 0; i < kL; ++i, p += kEtaBytes) {
    unpackOffset<4>(s.s1.p[i], p, kEta);
    check(s.s1.p[i]);
  }
  for (int i = 0; i < kK; ++i, p += kEtaBytes) {
    unpackOffset<4>(s.s2.p[i], p, kEta);
    check(s.s2.p[i]);
  }
  for (int i = 0; i < kK; ++i, p += kT0Bytes) unpackOffset<13>(s.t0.p[i], p, 1 << (kD - 1));
  FG_PQ_PUBLIC(&bad, sizeof bad);  // whether the key is well formed
  return detail::ValueBarrier(bad) == 0;
}

std::unique_ptr<const MLDSASigningState> deriveSigningState(const uint8_t* expanded) {
  SecretKey sk;
  WipeAtExit wipe(sk);
  if (!decodeSecret(sk, expanded)) return nullptr;
  FG_PQ_PUBLIC(sk.rho, 32);  // part of the public key
  auto st = std::make_unique<MLDSASigningState>();
  Jobs jobs;
  MatrixSampling matrix;
  matrix.Queue(jobs, st->a, sk.rho);
  jobs.Run();
  std::memcpy(st->key, sk.key, 32);
  std::memcpy(st->tr, sk.tr, 64);
  st->s1Hat = sk.s1;
  st->s2Hat = sk.s2;
  st->t0Hat = sk.t0;
  for (int i = 0; i < kL; ++i) ntt(st->s1Hat.p[i]);
  for (int i = 0; i < kK; ++i) {
    ntt(st->s2Hat.p[i]);
    ntt(st->t0Hat.p[i]);
  }
  return st;
}

// t = A s1 + s2 split by Power2Round into t1 and t0.
void computeT(VecK& t1, VecK& t0, const Matrix& a, const VecL& s1, const VecK& s2) {
  VecL s1Hat = s1;
  VecK t;
  WipeAtExit wipe(s1Hat, t);
  for (int i = 0; i < kL; ++i) ntt(s1Hat.p[i]);
  matMulInv(t, a, s1Hat);
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      const int32_t v = Freeze(t.p[i].c[j] + s2.p[i].c[j]);
      power2Round(v, t1.p[i].c[j], t0.p[i].c[j]);
    }
  }
}

void hashPublic(uint8_t tr[64], std::span<const uint8_t> pk) {
  Shake256 h;
  h.Absorb(pk);
  h.Squeeze(std::span<uint8_t>(tr, 64));
}

void encodeW1(uint8_t* out, const VecK& w1) {
  for (int i = 0; i < kK; ++i) {
    uint32_t v[kN];
    for (int j = 0; j < kN; ++j) v[j] = static_cast<uint32_t>(w1.p[i].c[j]);
    packBits<4>(out + i * kW1Bytes, v);
  }
}

// ML-DSA.Sign_internal from mu, the representative of M'.
Bytes signInternal(const MLDSASigningState& st, const uint8_t mu[64], const uint8_t rnd[32]) {
  const Matrix& a = st.a;
  const VecL& s1Hat = st.s1Hat;
  const VecK &s2Hat = st.s2Hat, &t0Hat = st.t0Hat;
  uint8_t rhoPP[64];
  VecL y, z;
  VecK w, w1, cs2, ct0, hint;
  Poly c;
  uint8_t w1Bytes[kK * kW1Bytes];
  uint8_t ctilde[kCTildeBytes];
  WipeAtExit wipe(rhoPP, y, z, w, w1, cs2, ct0, hint, c, w1Bytes, ctilde);

  {
    Shake256 h;
    h.Absorb(std::span<const uint8_t>(st.key, 32));
    h.Absorb(std::span<const uint8_t>(rnd, 32));
    h.Absorb(std::span<const uint8_t>(mu, 64));
    h.Squeeze(rhoPP);
  }

  MaskStream masks(rhoPP);
  for (int kappa = 0;; kappa += kL) {
    masks.Fill(y, kappa);
    z = y;
    for (int i = 0; i < kL; ++i) ntt(z.p[i]);
    matMulInv(w, a, z);
    for (int i = 0; i < kK; ++i) FG_PQ_DISPATCH512(DsaHighBits, w.p[i].c, w1.p[i].c);
    encodeW1(w1Bytes, w1);
    {
      // c-tilde = H(mu || w1Encode(w1)), with the next attempt's masks on the other lanes.
      Jobs jobs;
      CopyOut out(ctilde, sizeof ctilde);
      jobs.Add(Shake256::kRate, 0x1f, std::span<const uint8_t>(mu, 64), w1Bytes).take = out;
      masks.Queue(jobs, kappa + kL);
      jobs.Run();
    }
    sampleInBall(c, ctilde);
    ntt(c);

    uint32_t reject = 0;
    // z = y + c s1
    for (int i = 0; i < kL; ++i) {
      Poly cs1;
      mulInvNtt(cs1, c, s1Hat.p[i]);
      reject |= FG_PQ_DISPATCH512(DsaMaskPlus, z.p[i].c, y.p[i].c, cs1.c);
      Wipe(&cs1, sizeof cs1);
    }
    // r0 = LowBits(w - c s2); c t0; the hint.
    uint32_t hints = 0;
    for (int i = 0; i < kK; ++i) {
      mulInvNtt(cs2.p[i], c, s2Hat.p[i]);
      mulInvNtt(ct0.p[i], c, t0Hat.p[i]);
      hints += FG_PQ_DISPATCH512(DsaHints, hint.p[i].c, w.p[i].c, cs2.p[i].c, ct0.p[i].c, &reject);
    }
    reject |= static_cast<uint32_t>(kOmega - static_cast<int32_t>(hints)) >> 31;  // > omega
    FG_PQ_PUBLIC(&reject, sizeof reject);
    if (detail::ValueBarrier(reject) != 0) continue;
    // Accepted: z, the hints and c-tilde are now the signature, public.
    FG_PQ_PUBLIC(&z, sizeof z);
    FG_PQ_PUBLIC(&hint, sizeof hint);
    FG_PQ_PUBLIC(ctilde, sizeof ctilde);

    Bytes sig(MLDSASignatureSize, 0);
    std::memcpy(sig.data(), ctilde, kCTildeBytes);
    for (int i = 0; i < kL; ++i) {
      packOffset<20>(sig.data() + kCTildeBytes + i * kZBytes, z.p[i], kGamma1);
    }
    // HintBitPack: the positions of the ones, then the running count after each polynomial.
    uint8_t* hp = sig.data() + kCTildeBytes + kL * kZBytes;
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kN; ++j) {
        if (hint.p[i].c[j] != 0) hp[index++] = static_cast<uint8_t>(j);
      }
      hp[kOmega + i] = static_cast<uint8_t>(index);
    }
    return sig;
  }
}

// HintBitUnpack with every check of FIPS 204; false for a malformed encoding.
bool decodeHints(VecK& h, const uint8_t* y) {
  std::memset(&h, 0, sizeof h);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    while (index < end) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h.p[i].c[y[index]] = 1;
      ++index;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

}  // namespace
}  // namespace detail

using namespace detail;

Result<MLDSAPrivateKey> MLDSAKeyFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != MLDSASeedSize) {
    return Fail(Errorf("pq: ML-DSA seed is {} bytes, want {}", seed.size(), MLDSASeedSize));
  }
  uint8_t expanded[128];
  SecretKey sk;
  VecK t1;
  WipeAtExit wipe(expanded, sk);
  {
    Shake256 h;
    h.Absorb(seed);
    const uint8_t kl[2] = {kK, kL};
    h.Absorb(kl);
    h.Squeeze(expanded);
  }
  std::memcpy(sk.rho, expanded, 32);
  FG_PQ_PUBLIC(sk.rho, 32);  // part of the public key
  const uint8_t* rhoPrime = expanded + 32;
  std::memcpy(sk.key, expanded + 96, 32);

  Matrix a;
  {
    Jobs jobs;
    MatrixSampling matrix;
    SecretSampling secrets;
    matrix.Queue(jobs, a, sk.rho);
    secrets.Queue(jobs, sk.s1, sk.s2, rhoPrime);
    jobs.Run();
  }
  computeT(t1, sk.t0, a, sk.s1, sk.s2);

  MLDSAPrivateKey key;
  key.Seed = SecureBytes(seed);
  key.Public.resize(MLDSAPublicKeySize);
  encodePublic(key.Public.data(), sk.rho, t1);
  hashPublic(sk.tr, key.Public);
  key.Expanded = SecureBytes(kSkBytes);
  encodeSecret(key.Expanded.data(), sk);
  key.Signing = std::make_shared<MLDSASigningCache>();
  return key;
}

Result<MLDSAPrivateKey> MLDSAKeyFromExpanded(std::span<const uint8_t> sk) {
  if (sk.size() != MLDSAExpandedKeySize) {
    return Fail(Errorf("pq: ML-DSA expanded private key is {} bytes, want {}", sk.size(),
                       MLDSAExpandedKeySize));
  }
  SecretKey s;
  VecK t1, t0;
  WipeAtExit wipe(s, t0);
  if (!decodeSecret(s, sk.data())) {
    return Fail(
        Errorf("pq: ML-DSA expanded private key has a coefficient of s1 or s2 out of "
               "range"));
  }
  Matrix a;
  {
    Jobs jobs;
    MatrixSampling matrix;
    matrix.Queue(jobs, a, s.rho);
    jobs.Run();
  }
  computeT(t1, t0, a, s.s1, s.s2);
  const uint32_t sameT0 = detail::EqualMask(reinterpret_cast<const uint8_t*>(&t0),
                                            reinterpret_cast<const uint8_t*>(&s.t0), sizeof t0);
  MLDSAPrivateKey key;
  key.Public.resize(MLDSAPublicKeySize);
  encodePublic(key.Public.data(), s.rho, t1);
  uint8_t tr[64];
  hashPublic(tr, key.Public);
  const uint32_t sameTr = detail::EqualMask(tr, s.tr, sizeof tr);
  if ((sameT0 & sameTr) == 0) {
    return Fail(
        Errorf("pq: ML-DSA expanded private key is inconsistent (t0 or tr does not "
               "match s1 and s2)"));
  }
  key.Expanded = SecureBytes(sk);
  key.Signing = std::make_shared<MLDSASigningCache>();
  return key;
}

Status MLDSACheckPublicKey(std::span<const uint8_t> pk) {
  if (pk.size() != MLDSAPublicKeySize) {
    return Fail(
        Errorf("pq: ML-DSA public key is {} bytes, want {}", pk.size(), MLDSAPublicKeySize));
  }
  return {};
}

MLDSAMessageHash::MLDSAMessageHash(std::span<const uint8_t> tr, std::span<const uint8_t> ctx) {
  // M' = 0 || |ctx| || ctx || msg, after tr.
  h_.Absorb(tr);
  const uint8_t head[2] = {0, static_cast<uint8_t>(ctx.size())};
  h_.Absorb(head);
  h_.Absorb(ctx);
}

Result<MLDSAMessageHash> MLDSAMessageHash::ForPublicKey(std::span<const uint8_t> pk,
                                                        std::span<const uint8_t> ctx) {
  if (auto st = MLDSACheckPublicKey(pk); !st) return Fail(st.error());
  if (ctx.size() > MLDSAMaxContext) {
    return Fail(
        Errorf("pq: ML-DSA context is {} bytes, at most {} allowed", ctx.size(), MLDSAMaxContext));
  }
  uint8_t tr[64];
  hashPublic(tr, pk);
  return MLDSAMessageHash(tr, ctx);
}

Result<MLDSAMessageHash> MLDSAMessageHash::ForPrivateKey(const MLDSAPrivateKey& key,
                                                         std::span<const uint8_t> ctx) {
  if (key.Expanded.size() != kSkBytes) {
    return Fail(
        Errorf("pq: ML-DSA private key is {} bytes, want {}", key.Expanded.size(), kSkBytes));
  }
  if (ctx.size() > MLDSAMaxContext) {
    return Fail(
        Errorf("pq: ML-DSA context is {} bytes, at most {} allowed", ctx.size(), MLDSAMaxContext));
  }
  return MLDSAMessageHash(std::span<const uint8_t>(key.Expanded.data() + 64, 64), ctx);
}

std::array<uint8_t, MLDSAMuSize> MLDSAMessageHash::Sum() {
  std::array<uint8_t, MLDSAMuSize> mu{};
  h_.Squeeze(mu);
  return mu;
}

Result<Bytes> MLDSASign(const MLDSAPrivateKey& key, std::span<const uint8_t> msg,
                        std::span<const uint8_t> ctx) {
  auto h = MLDSAMessageHash::ForPrivateKey(key, ctx);
  if (!h) return Fail(h.error());
  h->Absorb(msg);
  return MLDSASignMu(key, h->Sum());
}

Result<Bytes> MLDSASignWithRandom(const MLDSAPrivateKey& key, std::span<const uint8_t> msg,
                                  std::span<const uint8_t> ctx, std::span<const uint8_t> rnd) {
  auto h = MLDSAMessageHash::ForPrivateKey(key, ctx);
  if (!h) return Fail(h.error());
  h->Absorb(msg);
  return MLDSASignMuWithRandom(key, h->Sum(), rnd);
}

Result<Bytes> MLDSASignMu(const MLDSAPrivateKey& key, std::span<const uint8_t> mu) {
  if (sodium_init() < 0) return Fail(Errorf("pq: the system random source is unavailable"));
  uint8_t rnd[32];
  WipeAtExit wipe(rnd);
  randombytes_buf(rnd, sizeof rnd);
  return MLDSASignMuWithRandom(key, mu, rnd);
}

Result<Bytes> MLDSASignMuWithRandom(const MLDSAPrivateKey& key, std::span<const uint8_t> mu,
                                    std::span<const uint8_t> rnd) {
  if (mu.size() != MLDSAMuSize) {
    return Fail(Errorf("pq: ML-DSA message representative is {} bytes, want {}", mu.size(),
                       MLDSAMuSize));
  }
  if (rnd.size() != 32) {
    return Fail(Errorf("pq: ML-DSA signing randomness is {} bytes, want 32", rnd.size()));
  }
  if (key.Expanded.size() != kSkBytes) {
    return Fail(
        Errorf("pq: ML-DSA private key is {} bytes, want {}", key.Expanded.size(), kSkBytes));
  }
  std::unique_ptr<const MLDSASigningState> own;
  const MLDSASigningState* st;
  if (key.Signing) {
    MLDSASigningCache& cache = *key.Signing;
    std::call_once(cache.once, [&] { cache.state = deriveSigningState(key.Expanded.data()); });
    st = cache.state.get();
  } else {
    own = deriveSigningState(key.Expanded.data());
    st = own.get();
  }
  if (st == nullptr) {
    return Fail(Errorf("pq: ML-DSA private key has a coefficient of s1 or s2 out of range"));
  }
  return signInternal(*st, mu.data(), rnd.data());
}

bool MLDSAVerify(std::span<const uint8_t> pk, std::span<const uint8_t> msg,
                 std::span<const uint8_t> ctx, std::span<const uint8_t> sig) {
  auto h = MLDSAMessageHash::ForPublicKey(pk, ctx);
  if (!h) return false;
  h->Absorb(msg);
  return MLDSAVerifyMu(pk, h->Sum(), sig);
}

bool MLDSAVerifyMu(std::span<const uint8_t> pk, std::span<const uint8_t> mu,
                   std::span<const uint8_t> sig) {
  if (pk.size() != MLDSAPublicKeySize || sig.size() != MLDSASignatureSize ||
      mu.size() != MLDSAMuSize) {
    return false;
  }
  const uint8_t* ctilde = sig.data();
  VecL z;
  VecK h;
  for (int i = 0; i < kL; ++i) {
    FG_PQ_DISPATCH(DsaUnpackGamma1, z.p[i].c, sig.data() + kCTildeBytes + i * kZBytes);
  }
  if (!decodeHints(h, sig.data() + kCTildeBytes + kL * kZBytes)) return false;
  uint32_t tooBig = 0;
  for (int i = 0; i < kL; ++i)
    for (int j = 0; j < kN; ++j) tooBig |= AtLeast(z.p[i].c[j], kGamma1 - kBeta);
  if (tooBig != 0) return false;

  // The matrix and the challenge share permutations.
  Matrix a;
  Poly c;
  {
    Jobs jobs;
    BallSampling ball(c);
    ball.Queue(jobs, ctilde);
    MatrixSampling matrix;
    matrix.Queue(jobs, a, pk.data());
    jobs.Run();
  }
  ntt(c);
  for (int i = 0; i < kL; ++i) ntt(z.p[i]);

  VecK w1;
  for (int i = 0; i < kK; ++i) {
    Poly t1;
    uint32_t v[kN];
    unpackBits<10>(v, pk.data() + 32 + i * kT1Bytes);
    for (int j = 0; j < kN; ++j) t1.c[j] = static_cast<int32_t>(v[j] << kD);
    ntt(t1);
    Poly w;
    pointwise(w, a.a[i][0], z.p[0]);
    for (int j = 1; j < kL; ++j) pointwiseAcc(w, a.a[i][j], z.p[j]);
    Poly ct1;
    pointwise(ct1, c, t1);
    for (int j = 0; j < kN; ++j) w.c[j] = Reduce32(w.c[j] - ct1.c[j]);
    invNtt(w);
    FG_PQ_DISPATCH512(DsaUseHint, w1.p[i].c, w.c, h.p[i].c);
  }
  uint8_t w1Bytes[kK * kW1Bytes];
  encodeW1(w1Bytes, w1);
  uint8_t again[kCTildeBytes];
  Shake256 hh;
  hh.Absorb(mu);
  hh.Absorb(w1Bytes);
  hh.Squeeze(again);
  return std::memcmp(again, ctilde, kCTildeBytes) == 0;
}

}  // namespace ferroglyph::pq
