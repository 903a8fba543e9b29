// The portable and AVX2 polynomial kernels must give identical results (the known-answer tests
// run whichever path this processor takes; this covers the other one too), and the NTT must
// invert: InvNtt(Ntt(f)) = f * R (the inverse also multiplies by the Montgomery factor).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "crypt/pq/mldsa_kernels.h"
#include "crypt/pq/mlkem_kernels.h"

namespace ferroglyph::pq::detail {
namespace {

template <class T>
std::vector<T> Random(std::mt19937& rng, size_t n, int64_t lo, int64_t hi) {
  std::uniform_int_distribution<int64_t> d(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(rng));
  return v;
}

int64_t Mod(int64_t x, int64_t q) { return ((x % q) + q) % q; }

TEST(Kernels, MLKEMNttInverts) {
  std::mt19937 rng(1);
  constexpr int64_t q = 3329, r = 65536 % q;
  for (int round = 0; round < 20; ++round) {
    auto f = Random<int16_t>(rng, 256, -q, q);
    auto g = f;
    KemNttPortable(g.data());
    KemInvNttPortable(g.data());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Mod(g[i], q), Mod(f[i] * r, q)) << i;
  }
}

TEST(Kernels, MLDSANttInverts) {
  std::mt19937 rng(2);
  constexpr int64_t q = 8380417, r = (int64_t{1} << 32) % q;
  for (int round = 0; round < 20; ++round) {
    auto f = Random<int32_t>(rng, 256, -q + 1, q - 1);
    auto g = f;
    DsaNttPortable(g.data());
    for (auto& x : g) x = static_cast<int32_t>(Mod(x, q));  // back below q for the inverse
    DsaInvNttPortable(g.data());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Mod(g[i], q), Mod(f[i] * r, q)) << i;
  }
}

#ifdef FG_PQ_KECCAK_AVX2
TEST(Kernels, MLKEMAvx2MatchesPortable) {
  if (!HaveAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    auto f = Random<int16_t>(rng, 256, -3329, 3329);
    auto g = f;
    KemNttPortable(f.data());
    KemNttAvx2(g.data());
    ASSERT_EQ(f, g) << "NTT, round " << round;
    f = Random<int16_t>(rng, 256, -1665, 1665);
    g = f;
    KemInvNttPortable(f.data());
    KemInvNttAvx2(g.data());
    ASSERT_EQ(f, g) << "inverse NTT, round " << round;
    const auto a = Random<int16_t>(rng, 768, -1665, 4095),
               b = Random<int16_t>(rng, 768, -1665, 1665);
    std::vector<int16_t> r1(256), r2(256);
    KemBaseMulAccPortable(r1.data(), a.data(), b.data());
    KemBaseMulAccAvx2(r2.data(), a.data(), b.data());
    ASSERT_EQ(r1, r2) << "base-case products, round " << round;
  }
}

// Every 16-bit input, for every width the encodings use.
TEST(Kernels, MLKEMCompressAvx2MatchesPortableEverywhere) {
  if (!HaveAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<int16_t> f(256);
  std::vector<uint16_t> a(256), b(256);
  for (int d : {12, 10, 4, 1}) {
    for (int base = -32768; base < 32768; base += 256) {
      for (int i = 0; i < 256; ++i) f[i] = static_cast<int16_t>(base + i);
      KemCompressPortable(a.data(), f.data(), d);
      KemCompressAvx2(b.data(), f.data(), d);
      ASSERT_EQ(a, b) << "d = " << d << ", inputs from " << base;
      if (d == 12) {
        std::vector<uint8_t> e1(384), e2(384);
        KemEncode12Portable(e1.data(), f.data());
        KemEncode12Avx2(e2.data(), f.data());
        ASSERT_EQ(e1, e2) << "ByteEncode_12, inputs from " << base;
      }
    }
  }
}

// The vector samplers must accept exactly the candidates the portable ones accept, in order,
// stop at 256 wherever that falls inside a group, and continue from a partial count. The
// streams are biased towards the modulus so that both sides of the comparison are common.
TEST(Kernels, RejectionSamplersAvx2MatchPortable) {
  if (!HaveAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t len = 3 * (1 + rng() % 300);  // up to 900 bytes, any multiple of 3
    std::vector<uint8_t> buf(len);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Candidates near the modulus: ML-KEM's 3329 = 0xd01 spans bytes 0-1, ML-DSA's top byte
    // (0x7f after masking) sits at every third byte.
    for (size_t i = 0; i + 2 < len; i += 3) {
      if (rng() % 2) buf[i + 1] = static_cast<uint8_t>(0xd0 | (buf[i + 1] & 0x0f));
      if (rng() % 2) buf[i + 2] = static_cast<uint8_t>(0x7f | (rng() % 2) << 7);
    }
    const int start = static_cast<int>(rng() % 257);
    std::vector<int16_t> k1(256, -1), k2(256, -1);
    const int n1 = KemRejUniformPortable(k1.data(), start, buf.data(), len);
    const int n2 = KemRejUniformAvx2(k2.data(), start, buf.data(), len);
    ASSERT_EQ(n1, n2) << "ML-KEM count, round " << round;
    ASSERT_EQ(std::vector(k1.begin(), k1.begin() + n1), std::vector(k2.begin(), k2.begin() + n2))
        << "ML-KEM, round " << round;
    std::vector<int32_t> e1(256, -9), e2(256, -9);
    const int s1 = DsaRejEtaPortable(e1.data(), start, buf.data(), len);
    const int s2 = DsaRejEtaAvx2(e2.data(), start, buf.data(), len);
    ASSERT_EQ(s1, s2) << "ML-DSA eta count, round " << round;
    ASSERT_EQ(std::vector(e1.begin(), e1.begin() + s1), std::vector(e2.begin(), e2.begin() + s2))
        << "ML-DSA eta, round " << round;
    std::vector<int32_t> d1(256, -1), d2(256, -1);
    const int m1 = DsaRejUniformPortable(d1.data(), start, buf.data(), len);
    const int m2 = DsaRejUniformAvx2(d2.data(), start, buf.data(), len);
    ASSERT_EQ(m1, m2) << "ML-DSA count, round " << round;
    ASSERT_EQ(std::vector(d1.begin(), d1.begin() + m1), std::vector(d2.begin(), d2.begin() + m2))
        << "ML-DSA, round " << round;
  }
}

TEST(Kernels, MLDSAUnpackGamma1Avx2MatchesPortable) {
  if (!HaveAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(8);
  for (int round = 0; round < 20; ++round) {
    std::vector<uint8_t> in(640);
    for (auto& b : in) b = static_cast<uint8_t>(round == 0 ? 0xff : rng());
    std::vector<int32_t> a(256), b(256);
    DsaUnpackGamma1Portable(a.data(), in.data());
    DsaUnpackGamma1Avx2(b.data(), in.data());
    ASSERT_EQ(a, b) << "round " << round;
    if (round == 0) {
      EXPECT_EQ(a[255], (1 << 19) - 0xfffff);
    }
  }
}

TEST(Kernels, MLDSAAvx2MatchesPortable) {
  if (!HaveAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(4);
  constexpr int64_t q = 8380417;
  for (int round = 0; round < 50; ++round) {
    auto f = Random<int32_t>(rng, 256, -q + 1, q - 1);
    auto g = f;
    DsaNttPortable(f.data());
    DsaNttAvx2(g.data());
    ASSERT_EQ(f, g) << "NTT, round " << round;
    f = Random<int32_t>(rng, 256, -6283009, 6283008);
    g = f;
    DsaInvNttPortable(f.data());
    DsaInvNttAvx2(g.data());
    ASSERT_EQ(f, g) << "inverse NTT, round " << round;
    const auto a = Random<int32_t>(rng, 256, -9 * q, 9 * q),
               b = Random<int32_t>(rng, 256, 0, q - 1);
    std::vector<int32_t> r1(256), r2(256);
    DsaPointwisePortable(r1.data(), a.data(), b.data());
    DsaPointwiseAvx2(r2.data(), a.data(), b.data());
    ASSERT_EQ(r1, r2) << "pointwise, round " << round;
    DsaPointwiseAccPortable(r1.data(), b.data(), a.data());
    DsaPointwiseAccAvx2(r2.data(), b.data(), a.data());
    ASSERT_EQ(r1, r2) << "pointwise sum, round " << round;
    DsaMulInvNttPortable(r1.data(), a.data(), b.data());
    DsaMulInvNttAvx2(r2.data(), a.data(), b.data());
    ASSERT_EQ(r1, r2) << "product and inverse NTT, round " << round;
    const auto rowA = Random<int32_t>(rng, 5 * 256, 0, q - 1),
               rowB = Random<int32_t>(rng, 5 * 256, -q + 1, q - 1);
    DsaRowInvNttPortable(r1.data(), rowA.data(), rowB.data());
    DsaRowInvNttAvx2(r2.data(), rowA.data(), rowB.data());
    ASSERT_EQ(r1, r2) << "matrix row, round " << round;
  }
}

TEST(Kernels, MLDSAAvx512MatchesPortable) {
  if (!HaveAvx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  std::mt19937 rng(9);
  constexpr int64_t q = 8380417;
  for (int round = 0; round < 50; ++round) {
    auto f = Random<int32_t>(rng, 256, -q + 1, q - 1);
    auto g = f;
    DsaNttPortable(f.data());
    DsaNttAvx512(g.data());
    ASSERT_EQ(f, g) << "NTT, round " << round;
    f = Random<int32_t>(rng, 256, -6283009, 6283008);
    g = f;
    DsaInvNttPortable(f.data());
    DsaInvNttAvx512(g.data());
    ASSERT_EQ(f, g) << "inverse NTT, round " << round;
    const auto a = Random<int32_t>(rng, 256, -9 * q, 9 * q),
               b = Random<int32_t>(rng, 256, 0, q - 1);
    std::vector<int32_t> r1(256), r2(256);
    DsaPointwisePortable(r1.data(), a.data(), b.data());
    DsaPointwiseAvx512(r2.data(), a.data(), b.data());
    ASSERT_EQ(r1, r2) << "pointwise, round " << round;
    DsaPointwiseAccPortable(r1.data(), b.data(), a.data());
    DsaPointwiseAccAvx512(r2.data(), b.data(), a.data());
    ASSERT_EQ(r1, r2) << "pointwise sum, round " << round;
    DsaMulInvNttPortable(r1.data(), a.data(), b.data());
    DsaMulInvNttAvx512(r2.data(), a.data(), b.data());
    ASSERT_EQ(r1, r2) << "product and inverse NTT, round " << round;
    const auto rowA = Random<int32_t>(rng, 5 * 256, 0, q - 1),
               rowB = Random<int32_t>(rng, 5 * 256, -q + 1, q - 1);
    DsaRowInvNttPortable(r1.data(), rowA.data(), rowB.data());
    DsaRowInvNttAvx512(r2.data(), rowA.data(), rowB.data());
    ASSERT_EQ(r1, r2) << "matrix row, round " << round;
  }
}

// FIPS 204 Decompose, written from its definition, for the hint check below.
void Decompose(int32_t r, int32_t& r1, int32_t& r0) {
  constexpr int32_t q = 8380417, g2 = (q - 1) / 32;
  r0 = r % (2 * g2);
  if (r0 > g2) r0 -= 2 * g2;
  if (r - r0 == q - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (r - r0) / (2 * g2);
  }
}

// The hint kernel against MakeHint's definition, h = HighBits(v + e) != HighBits(v): exact
// whenever the attempt is not rejected by |LowBits(v)| >= gamma2 - beta; the inputs put v0 + e
// at and around -gamma2 and gamma2 in every high-bits bucket, with all the challenge's t0
// products |e| <= 49 * 2^12 possible.
TEST(Kernels, MLDSAHintsFollowTheDefinition) {
  constexpr int32_t q = 8380417, g2 = (q - 1) / 32, beta = 196, emax = 49 * 4096;
  std::mt19937 rng(11);
  std::vector<int32_t> w(256), cs2(256, 0), ct0(256), h1(256), h2(256);
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    for (int i = 0; i < 256; ++i) {
      const int32_t e = static_cast<int32_t>(rng() % (2 * emax + 1)) - emax;
      const int32_t target = (i % 2 ? g2 : -g2) + static_cast<int32_t>(i % 5) - 2;
      const int32_t bucket = static_cast<int32_t>(rng() % 17);
      const int32_t v0 = std::clamp(target - e, -(g2 - beta) + 1, g2 - beta - 1);
      w[i] = static_cast<int32_t>(Mod(int64_t{bucket} * 2 * g2 + v0, q));
      ct0[i] = e;
    }
    uint32_t r1 = 0, r2 = 0;
    const uint32_t ones = DsaHintsPortable(h1.data(), w.data(), cs2.data(), ct0.data(), &r1);
#ifdef FG_PQ_KECCAK_AVX2
    if (HaveAvx2()) {
      EXPECT_EQ(DsaHintsAvx2(h2.data(), w.data(), cs2.data(), ct0.data(), &r2), ones);
      ASSERT_EQ(h1, h2);
    }
#endif
    uint32_t want = 0, rejected = 0;
    for (int i = 0; i < 256; ++i) {
      int32_t v1, v0, s1, s0;
      Decompose(w[i], v1, v0);
      Decompose(static_cast<int32_t>(Mod(int64_t{w[i]} + ct0[i], q)), s1, s0);
      want += s1 != v1;
      if (std::abs(v0) >= g2 - beta) {  // rejected whatever the hint says
        rejected = 1;
        continue;
      }
      ASSERT_EQ(h1[i], s1 != v1 ? 1 : 0) << "w " << w[i] << " e " << ct0[i];
      ++checked;
    }
    EXPECT_EQ(r1, rejected);
    if (rejected == 0) {
      EXPECT_EQ(ones, want);
    }
  }
  EXPECT_GT(checked, 400 * 200);
}

// The signing-attempt loops come from one source compiled per instruction set; all must agree.
struct LoopKernels {
  const char* name;
  bool (*available)();
  void (*highBits)(int32_t*, int32_t*);
  uint32_t (*maskPlus)(int32_t*, const int32_t*, const int32_t*);
  uint32_t (*hints)(int32_t*, const int32_t*, const int32_t*, const int32_t*, uint32_t*);
  void (*useHint)(int32_t*, const int32_t*, const int32_t*);
  void (*ballStep)(int8_t*, int32_t, int32_t, int32_t);
};

TEST(Kernels, MLDSALoopsMatchPortable) {
  const LoopKernels sets[] = {
      {"AVX2", HaveAvx2, DsaHighBitsAvx2, DsaMaskPlusAvx2, DsaHintsAvx2, DsaUseHintAvx2,
       DsaBallStepAvx2},
      {"AVX-512", HaveAvx512, DsaHighBitsAvx512, DsaMaskPlusAvx512, DsaHintsAvx512,
       DsaUseHintAvx512, DsaBallStepAvx512},
  };
  constexpr int64_t q = 8380417;
  for (const LoopKernels& k : sets) {
    if (!k.available()) continue;
    SCOPED_TRACE(k.name);
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
      auto w = Random<int32_t>(rng, 256, -q + 1, q - 1);
      auto w2 = w;
      std::vector<int32_t> a(256), b(256);
      DsaHighBitsPortable(w.data(), a.data());
      k.highBits(w2.data(), b.data());
      ASSERT_EQ(w, w2);
      ASSERT_EQ(a, b);

      const auto y = Random<int32_t>(rng, 256, -(1 << 19) + 1, 1 << 19);
      const auto cs = Random<int32_t>(rng, 256, -q + 1, q - 1);
      EXPECT_EQ(DsaMaskPlusPortable(a.data(), y.data(), cs.data()),
                k.maskPlus(b.data(), y.data(), cs.data()));
      ASSERT_EQ(a, b);

      const auto wc = Random<int32_t>(rng, 256, 0, q - 1);
      const auto ct0 = Random<int32_t>(rng, 256, -q + 1, q - 1);
      uint32_t r1 = 0, r2 = 0;
      EXPECT_EQ(DsaHintsPortable(a.data(), wc.data(), cs.data(), ct0.data(), &r1),
                k.hints(b.data(), wc.data(), cs.data(), ct0.data(), &r2));
      EXPECT_EQ(r1, r2);
      ASSERT_EQ(a, b);

      const auto hbits = Random<int32_t>(rng, 256, 0, 1);
      DsaUseHintPortable(a.data(), w2.data(), hbits.data());
      k.useHint(b.data(), w2.data(), hbits.data());
      ASSERT_EQ(a, b) << "use hint, round " << round;

      auto c1 = Random<int8_t>(rng, 256, -1, 1), c2 = c1, want = c1;
      const int32_t i = static_cast<int32_t>(207 + round % 49);
      const int32_t j = static_cast<int32_t>(rng() % (i + 1));
      const int32_t sign = round % 2 ? 1 : -1;
      want[i] = want[j];
      want[j] = static_cast<int8_t>(sign);
      DsaBallStepPortable(c1.data(), i, j, sign);
      k.ballStep(c2.data(), i, j, sign);
      ASSERT_EQ(c1, want) << "i " << i << " j " << j;
      ASSERT_EQ(c2, want) << "i " << i << " j " << j;
    }
  }
}
#endif

}  // namespace
}  // namespace ferroglyph::pq::detail
