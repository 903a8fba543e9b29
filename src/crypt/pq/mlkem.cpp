// ML-KEM-768 (FIPS 203).
//
// The ring and its arithmetic are in mlkem_params.h. Bookkeeping of the Montgomery factor: the
// NTT multiplies by zetas held as zeta*R, so its output is exact; the base-case products leave a
// factor R^-1, which the inverse NTT's final scaling (by R^2/128) removes, or which toMont
// removes where no inverse NTT follows.
//
// Secret data never steers a branch or an index: only the matrix sampling (from the public
// seed rho) rejects samples, and the decapsulation compare and select work on masks.
#include "crypt/pq/mlkem.h"

#include <sodium.h>

#include <array>
#include <cstring>

#include "crypt/pq/ct.h"
#include "crypt/pq/dispatch.h"
#include "crypt/pq/keccak.h"
#include "crypt/pq/keccak_x4.h"
#include "crypt/pq/mlkem_kernels.h"
#include "crypt/pq/mlkem_params.h"

namespace ferroglyph::pq {

namespace detail {

using namespace kem;

namespace {

constexpr size_t kPolyBytes = 384;                 // 256 coefficients of 12 bits
constexpr size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr size_t kDu = 10, kDv = 4;
constexpr size_t kU = kK * kN * kDu / 8;  // 960 bytes of c1
constexpr size_t kV = kN * kDv / 8;       // 128 bytes of c2
static_assert(kU + kV == MLKEMCiphertextSize);
static_assert(kPolyVecBytes + 32 == MLKEMEncapsKeySize);
static_assert(2 * kPolyVecBytes + 32 + 32 + 32 == MLKEMDecapsKeySize);

// ---------------------------------------------------------------------------------------------
// Polynomials.

struct Poly {
  int16_t c[kN];
};
struct PolyVec {
  Poly p[kK];
};
struct Matrix {
  PolyVec row[kK];
};

void ntt(Poly& f) { FG_PQ_DISPATCH(KemNtt, f.c); }

// The inverse NTT, also multiplying by R (undoing the R^-1 left by base-case products).
void invNtt(Poly& f) { FG_PQ_DISPATCH(KemInvNtt, f.c); }

// r = sum over i of a[i] * b[i] in the NTT domain (base-case products), times R^-1, reduced.
void mulAcc(Poly& r, const PolyVec& a, const PolyVec& b) {
  static_assert(sizeof(PolyVec) == kK * kN * sizeof(int16_t));
  FG_PQ_DISPATCH(KemBaseMulAcc, r.c, a.p[0].c, b.p[0].c);
}

void add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

void reduce(Poly& r) {
  for (int i = 0; i < kN; ++i) r.c[i] = Barrett(r.c[i]);
}

// Multiplies by R: turns a base-case product sum back into plain form.
void toMont(Poly& r) {
  for (int i = 0; i < kN; ++i) r.c[i] = FqMul(r.c[i], kMontR2);
}

// ---------------------------------------------------------------------------------------------
// Encodings.

// Compress_d (or, for d = 12, the canonical representative) of every coefficient.
void compressAll(uint16_t out[kN], const Poly& f, int d) {
  FG_PQ_DISPATCH(KemCompress, out, f.c, d);
}

void encode12(uint8_t* out, const Poly& f) { FG_PQ_DISPATCH(KemEncode12, out, f.c); }

// ByteDecode_12 without reduction: coefficients 0..4095 (the arithmetic is modulo q anyway).
void decode12(Poly& f, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    f.c[2 * i] = static_cast<int16_t>(b0 | ((b1 & 0x0f) << 8));
    f.c[2 * i + 1] = static_cast<int16_t>((b1 >> 4) | (b2 << 4));
  }
}

// Decompress_d: round(q y / 2^d).
template <int D>
inline int16_t decompress(uint32_t y) {
  return static_cast<int16_t>((y * kQ + (1u << (D - 1))) >> D);
}

void compressU(uint8_t* out, const PolyVec& u) {
  uint16_t t[kN];
  for (int v = 0; v < kK; ++v) {
    compressAll(t, u.p[v], 10);
    for (int i = 0; i < kN / 4; ++i) {
      const uint64_t w = t[4 * i] | (uint64_t{t[4 * i + 1]} << 10) |
                         (uint64_t{t[4 * i + 2]} << 20) | (uint64_t{t[4 * i + 3]} << 30);
      uint8_t* o = out + v * 320 + 5 * i;
      for (int j = 0; j < 5; ++j) o[j] = static_cast<uint8_t>(w >> (8 * j));
    }
  }
  Wipe(t, sizeof t);
}

void decompressU(PolyVec& u, const uint8_t* in) {
  for (int v = 0; v < kK; ++v) {
    for (int i = 0; i < kN / 4; ++i) {
      const uint8_t* b = in + v * 320 + 5 * i;
      const uint32_t t0 = b[0] | ((b[1] & 0x03u) << 8);
      const uint32_t t1 = (b[1] >> 2) | ((b[2] & 0x0fu) << 6);
      const uint32_t t2 = (b[2] >> 4) | ((b[3] & 0x3fu) << 4);
      const uint32_t t3 = (b[3] >> 6) | (uint32_t{b[4]} << 2);
      int16_t* c = u.p[v].c + 4 * i;
      c[0] = decompress<10>(t0);
      c[1] = decompress<10>(t1);
      c[2] = decompress<10>(t2);
      c[3] = decompress<10>(t3);
    }
  }
}

void compressV(uint8_t* out, const Poly& v) {
  uint16_t t[kN];
  compressAll(t, v, 4);
  for (int i = 0; i < kN / 2; ++i) out[i] = static_cast<uint8_t>(t[2 * i] | (t[2 * i + 1] << 4));
  Wipe(t, sizeof t);
}

void decompressV(Poly& v, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    v.c[2 * i] = decompress<4>(in[i] & 0x0fu);
    v.c[2 * i + 1] = decompress<4>(in[i] >> 4);
  }
}

// Decompress_1(ByteDecode_1(m)): each bit of the secret m becomes 0 or (q+1)/2, by masking.
void messageToPoly(Poly& f, const uint8_t m[32]) {
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      const int16_t bit = static_cast<int16_t>((m[i] >> j) & 1);
      f.c[8 * i + j] = static_cast<int16_t>(-bit & ((kQ + 1) / 2));
    }
  }
}

// ByteEncode_1(Compress_1(f)).
void polyToMessage(uint8_t m[32], const Poly& f) {
  uint16_t t[kN];
  compressAll(t, f, 1);
  for (int i = 0; i < 32; ++i) {
    uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= uint32_t{t[8 * i + j]} << j;
    m[i] = static_cast<uint8_t>(byte);
  }
  Wipe(t, sizeof t);
}

// ---------------------------------------------------------------------------------------------
// Sampling.

using Jobs = LaneJobs<24>;

// SampleNTT for every entry of a matrix, as lane jobs: A-hat[i][j] = SampleNTT(rho || j || i);
// transposed, entry [i][j] = A-hat[j][i]. The object holds what the jobs refer to, so it must
// outlive their run.
class MatrixSampling {
 public:
  void Queue(Jobs& jobs, Matrix& a, const uint8_t* rho, bool transposed) {
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kK; ++j) {
        const int e = i * kK + j;
        index_[e][0] = static_cast<uint8_t>(transposed ? i : j);
        index_[e][1] = static_cast<uint8_t>(transposed ? j : i);
        take_[e] = RejectionFill<int16_t>(a.row[i].p[j].c, kN, FG_PQ_PICK(KemRejUniform));
        jobs.Add(Shake128::kRate, 0x1f, std::span<const uint8_t>(rho, 32), index_[e]).take =
            take_[e];
      }
    }
  }

 private:
  uint8_t index_[kK * kK][2];
  RejectionFill<int16_t> take_[kK * kK];
};

// SamplePolyCBD_2 from 128 bytes: each coefficient is (b0 + b1) - (b2 + b3) of four bits, two
// coefficients to a byte (a loop the compiler turns into vector code).
void cbd2(Poly& f, const uint8_t* buf) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t d = (buf[i] & 0x55u) + ((buf[i] >> 1) & 0x55u);
    f.c[2 * i] = static_cast<int16_t>(static_cast<int>(d & 3) - static_cast<int>((d >> 2) & 3));
    f.c[2 * i + 1] =
        static_cast<int16_t>(static_cast<int>((d >> 4) & 3) - static_cast<int>((d >> 6) & 3));
  }
}

constexpr size_t kEta = 2;
static_assert(64 * kEta <= Shake256::kRate, "PRF output fits one SHAKE-256 block");

// f[i] = SamplePolyCBD_2(PRF_2(sigma, nonce0 + i)) for `count` polynomials, as lane jobs; the
// object must outlive their run.
class NoiseSampling {
 public:
  void Queue(Jobs& jobs, Poly* const* f, int count, const uint8_t* sigma, uint8_t nonce0) {
    for (int i = 0; i < count; ++i) {
      nonce_[i] = static_cast<uint8_t>(nonce0 + i);
      take_[i].f = f[i];
      jobs.Add(Shake256::kRate, 0x1f, std::span<const uint8_t>(sigma, 32),
               std::span<const uint8_t>(&nonce_[i], 1))
          .take = take_[i];
    }
  }

 private:
  struct Take {
    Poly* f = nullptr;
    bool operator()(const uint8_t* block, size_t) {
      cbd2(*f, block);
      return true;
    }
  };
  static constexpr int kMax = 2 * kK + 1;
  uint8_t nonce_[kMax];
  Take take_[kMax];
};

// ---------------------------------------------------------------------------------------------
// K-PKE.

// K-PKE.KeyGen(d): ek = ByteEncode_12(t-hat) || rho, dkPKE = ByteEncode_12(s-hat).
void pkeKeyGen(uint8_t ek[MLKEMEncapsKeySize], uint8_t dkPke[kPolyVecBytes], const uint8_t d[32]) {
  uint8_t in[33];
  std::array<uint8_t, 64> g;
  PolyVec s, e;
  WipeAtExit wipe(in, g, s, e);
  std::memcpy(in, d, 32);
  in[32] = kK;
  g = Sha3_512::Hash(in);
  const uint8_t* rho = g.data();
  const uint8_t* sigma = g.data() + 32;
  FG_PQ_PUBLIC(rho, 32);  // part of ek

  Matrix a;
  {
    Jobs jobs;
    MatrixSampling matrix;
    NoiseSampling noise;
    matrix.Queue(jobs, a, rho, false);
    Poly* f[2 * kK] = {&s.p[0], &s.p[1], &s.p[2], &e.p[0], &e.p[1], &e.p[2]};
    noise.Queue(jobs, f, 2 * kK, sigma, 0);
    jobs.Run();
  }
  for (int i = 0; i < kK; ++i) {
    ntt(s.p[i]);
    ntt(e.p[i]);
  }
  for (int i = 0; i < kK; ++i) {
    Poly t;
    mulAcc(t, a.row[i], s);
    toMont(t);
    add(t, e.p[i]);
    reduce(t);
    encode12(ek + i * kPolyBytes, t);
  }
  std::memcpy(ek + kPolyVecBytes, rho, 32);
  for (int i = 0; i < kK; ++i) encode12(dkPke + i * kPolyBytes, s.p[i]);
}

// The randomness of K-PKE.Encrypt: y, e1 and e2 from r, the noise of one encryption.
struct EncryptNoise {
  PolyVec y, e1;
  Poly e2;
  void Queue(Jobs& jobs, NoiseSampling& noise, const uint8_t r[32]) {
    Poly* f[2 * kK + 1] = {&y.p[0], &y.p[1], &y.p[2], &e1.p[0], &e1.p[1], &e1.p[2], &e2};
    noise.Queue(jobs, f, 2 * kK + 1, r, 0);
  }
};

// K-PKE.Encrypt into c, for t-hat decoded from ek, the transposed matrix and the sampled noise
// (consumed).
void pkeEncrypt(uint8_t c[MLKEMCiphertextSize], const PolyVec& t, const Matrix& at, EncryptNoise& n,
                const uint8_t m[32]) {
  PolyVec u;
  Poly v, mu;
  WipeAtExit wipe(u, v, mu);
  for (int i = 0; i < kK; ++i) ntt(n.y.p[i]);
  for (int i = 0; i < kK; ++i) {
    mulAcc(u.p[i], at.row[i], n.y);
    invNtt(u.p[i]);
    add(u.p[i], n.e1.p[i]);
  }
  mulAcc(v, t, n.y);
  invNtt(v);
  messageToPoly(mu, m);
  add(v, n.e2);
  add(v, mu);

  compressU(c, u);
  compressV(c + kU, v);
}

// K-PKE.Decrypt(dkPKE, c) into m.
void pkeDecrypt(uint8_t m[32], const uint8_t* dkPke, const uint8_t* c) {
  PolyVec u, s;
  Poly v, w;
  WipeAtExit wipe(u, s, v, w);
  decompressU(u, c);
  decompressV(v, c + kU);
  for (int i = 0; i < kK; ++i) {
    decode12(s.p[i], dkPke + i * kPolyBytes);
    ntt(u.p[i]);
  }
  mulAcc(w, s, u);
  invNtt(w);
  for (int i = 0; i < kN; ++i) w.c[i] = static_cast<int16_t>(v.c[i] - w.c[i]);
  polyToMessage(m, w);
}

// ---------------------------------------------------------------------------------------------
// ML-KEM.

// Decodes ek's t-hat, checking that every coefficient is below q.
Status decodeEncapsulationKey(PolyVec& t, std::span<const uint8_t> ek) {
  if (ek.size() != MLKEMEncapsKeySize) {
    return Fail(
        Errorf("pq: ML-KEM encapsulation key is {} bytes, want {}", ek.size(), MLKEMEncapsKeySize));
  }
  for (int i = 0; i < kK; ++i) {
    Poly& f = t.p[i];
    decode12(f, ek.data() + i * kPolyBytes);
    int16_t over = 0;
    for (int j = 0; j < kN; ++j) over |= static_cast<int16_t>((kQ - 1 - f.c[j]) >> 15);
    if (over == 0) continue;
    for (int j = 0; j < kN; ++j) {
      if (f.c[j] >= kQ) {
        return Fail(
            Errorf("pq: ML-KEM encapsulation key coefficient {} is {}, not below the modulus {}",
                   i * kN + j, f.c[j], kQ));
      }
    }
  }
  return {};
}

// ML-KEM.Encaps_internal(ek, m) for an ek of the right length. Hashing ek shares the
// permutations of the matrix sampling.
Result<MLKEMEncapsulation> encapsulate(std::span<const uint8_t> ek, const uint8_t m[32]) {
  PolyVec t;
  if (auto st = decodeEncapsulationKey(t, ek); !st) return Fail(st.error());
  uint8_t in[64];  // m || H(ek)
  std::array<uint8_t, 64> kr;
  EncryptNoise noise;
  WipeAtExit wipe(in, kr, noise);
  std::memcpy(in, m, 32);
  Matrix at;
  {
    Jobs jobs;
    CopyOut hash(in + 32, 32);
    jobs.Add(Sha3_256::kRate, 0x06, ek).take = hash;
    MatrixSampling matrix;
    matrix.Queue(jobs, at, ek.data() + kPolyVecBytes, true);
    jobs.Run();
  }
  kr = Sha3_512::Hash(in);
  {
    Jobs jobs;
    NoiseSampling sampling;
    noise.Queue(jobs, sampling, kr.data() + 32);
    jobs.Run();
  }
  MLKEMEncapsulation out;
  out.Ciphertext.resize(MLKEMCiphertextSize);
  pkeEncrypt(out.Ciphertext.data(), t, at, noise, m);
  out.Shared = SecureBytes(kr.data(), 32);
  return out;
}

// ML-KEM.Decaps_internal(dk, c) for a dk and c of the right lengths. J(z || c), the matrix
// and the noise of the re-encryption share permutations.
SecureBytes decapsulate(const uint8_t* dk, const uint8_t* c) {
  const uint8_t* dkPke = dk;
  const uint8_t* ek = dk + kPolyVecBytes;
  const uint8_t* h = dk + kPolyVecBytes + MLKEMEncapsKeySize;
  const uint8_t* z = h + 32;
  FG_PQ_PUBLIC(ek, MLKEMEncapsKeySize);

  uint8_t in[64];
  std::array<uint8_t, 64> kr;
  uint8_t reject[32];
  uint8_t again[MLKEMCiphertextSize];
  EncryptNoise noise;
  WipeAtExit wipe(in, kr, reject, again, noise);

  pkeDecrypt(in, dkPke, c);  // m'
  std::memcpy(in + 32, h, 32);
  kr = Sha3_512::Hash(in);  // (K', r')

  PolyVec t;
  for (int i = 0; i < kK; ++i) decode12(t.p[i], ek + i * kPolyBytes);
  Matrix at;
  {
    Jobs jobs;
    CopyOut j(reject, sizeof reject);  // K-bar = J(z || c)
    jobs.Add(Shake256::kRate, 0x1f, std::span<const uint8_t>(z, 32),
             std::span<const uint8_t>(c, MLKEMCiphertextSize))
        .take = j;
    MatrixSampling matrix;
    matrix.Queue(jobs, at, ek + kPolyVecBytes, true);
    NoiseSampling sampling;
    noise.Queue(jobs, sampling, kr.data() + 32);
    jobs.Run();
  }
  pkeEncrypt(again, t, at, noise, in);
  const uint32_t same = detail::EqualMask(again, c, MLKEMCiphertextSize);
  SecureBytes key(32);
  detail::Select(key.data(), kr.data(), reject, 32, same);
  return key;
}

}  // namespace
}  // namespace detail

using namespace detail;

Result<MLKEMPrivateKey> MLKEMKeyFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != MLKEMSeedSize) {
    return Fail(Errorf("pq: ML-KEM seed is {} bytes, want {}", seed.size(), MLKEMSeedSize));
  }
  MLKEMPrivateKey key;
  key.Seed = SecureBytes(seed);
  key.Encapsulation.resize(MLKEMEncapsKeySize);
  key.Decapsulation = SecureBytes(MLKEMDecapsKeySize);
  uint8_t* dk = key.Decapsulation.data();
  pkeKeyGen(key.Encapsulation.data(), dk, seed.data());
  // dk = dkPKE || ek || H(ek) || z
  std::memcpy(dk + kPolyVecBytes, key.Encapsulation.data(), MLKEMEncapsKeySize);
  const auto h = Sha3_256::Hash(key.Encapsulation);
  std::memcpy(dk + kPolyVecBytes + MLKEMEncapsKeySize, h.data(), 32);
  std::memcpy(dk + kPolyVecBytes + MLKEMEncapsKeySize + 32, seed.data() + 32, 32);
  return key;
}

Status MLKEMCheckEncapsulationKey(std::span<const uint8_t> ek) {
  PolyVec t;
  return decodeEncapsulationKey(t, ek);
}

Result<MLKEMEncapsulation> MLKEMEncapsulate(std::span<const uint8_t> ek) {
  if (sodium_init() < 0) return Fail(Errorf("pq: the system random source is unavailable"));
  uint8_t m[MLKEMMessageSize];
  WipeAtExit wipe(m);
  randombytes_buf(m, sizeof m);
  return encapsulate(ek, m);
}

Result<MLKEMEncapsulation> MLKEMEncapsulateDeterministic(std::span<const uint8_t> ek,
                                                         std::span<const uint8_t> m) {
  if (m.size() != MLKEMMessageSize) {
    return Fail(Errorf("pq: ML-KEM message is {} bytes, want {}", m.size(), MLKEMMessageSize));
  }
  return encapsulate(ek, m.data());
}

Result<SecureBytes> MLKEMDecapsulate(const MLKEMPrivateKey& key, std::span<const uint8_t> ct) {
  if (key.Decapsulation.size() != MLKEMDecapsKeySize) {
    return Fail(Errorf("pq: ML-KEM decapsulation key is {} bytes, want {}",
                       key.Decapsulation.size(), MLKEMDecapsKeySize));
  }
  if (ct.size() != MLKEMCiphertextSize) {
    return Fail(
        Errorf("pq: ML-KEM ciphertext is {} bytes, want {}", ct.size(), MLKEMCiphertextSize));
  }
  return decapsulate(key.Decapsulation.data(), ct.data());
}

Result<SecureBytes> MLKEMDecapsulateExpanded(std::span<const uint8_t> dk,
                                             std::span<const uint8_t> ct) {
  if (dk.size() != MLKEMDecapsKeySize) {
    return Fail(
        Errorf("pq: ML-KEM decapsulation key is {} bytes, want {}", dk.size(), MLKEMDecapsKeySize));
  }
  if (ct.size() != MLKEMCiphertextSize) {
    return Fail(
        Errorf("pq: ML-KEM ciphertext is {} bytes, want {}", ct.size(), MLKEMCiphertextSize));
  }
  const auto h = Sha3_256::Hash(dk.subspan(kPolyVecBytes, MLKEMEncapsKeySize));
  if (std::memcmp(h.data(), dk.data() + kPolyVecBytes + MLKEMEncapsKeySize, 32) != 0) {
    return Fail(
        Errorf("pq: ML-KEM decapsulation key does not hold the hash of its "
               "encapsulation key"));
  }
  return decapsulate(dk.data(), ct.data());
}

}  // namespace ferroglyph::pq
