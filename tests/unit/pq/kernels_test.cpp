// The portable and vector polynomial kernels must give identical results (the known-answer tests
// run whichever path this processor takes; this covers the others too), and the NTT must invert:
// InvNtt(Ntt(f)) = f * R (the inverse also multiplies by the Montgomery factor).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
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

#ifdef FG_PQ_KECCAK_AVX2
// Every vector kernel against its portable twin: one table of pairs, each with the comparison
// that suits its kind, run for every pair whose instruction set this processor has.

// An instruction set the vector kernels are built for.
struct Isa {
  const char* name;   // as in the kernels' names
  const char* shown;  // as in messages
  bool (*available)();
};
const Isa kAvx2{"Avx2", "AVX2", HaveAvx2};
const Isa kAvx512{"Avx512", "AVX-512", HaveAvx512};

struct KernelPair {
  std::string kernel;
  Isa isa;
  std::function<void()> compare;  // the vector kernel against the portable one
};

void PrintTo(const KernelPair& p, std::ostream* os) { *os << p.kernel << " " << p.isa.shown; }

// Coefficients drawn from [lo, hi].
struct Range {
  int64_t lo, hi;
};

constexpr int64_t kDsaQ = 8380417;

// In-place transforms on random polynomials.
template <class T>
std::function<void()> transform(void (*portable)(T*), void (*vector)(T*), Range in) {
  return [=] {
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
      auto want = Random<T>(rng, 256, in.lo, in.hi), got = want;
      portable(want.data());
      vector(got.data());
      ASSERT_EQ(want, got) << "round " << round;
    }
  };
}

// r = op(a, b) for a and b of `polys` polynomials each; r starts from the same random values on
// both sides, for the kernels that add to it. Kernels that also return a value (a rejection
// bit) must return the same.
template <class R, class T>
std::function<void()> product(R (*portable)(T*, const T*, const T*),
                              R (*vector)(T*, const T*, const T*), size_t polys, Range a, Range b,
                              Range r) {
  return [=] {
    std::mt19937 rng(4);
    for (int round = 0; round < 50; ++round) {
      const auto x = Random<T>(rng, 256 * polys, a.lo, a.hi),
                 y = Random<T>(rng, 256 * polys, b.lo, b.hi);
      auto want = Random<T>(rng, 256, r.lo, r.hi), got = want;
      if constexpr (std::is_void_v<R>) {
        portable(want.data(), x.data(), y.data());
        vector(got.data(), x.data(), y.data());
      } else {
        EXPECT_EQ(portable(want.data(), x.data(), y.data()), vector(got.data(), x.data(), y.data()))
            << "result, round " << round;
      }
      ASSERT_EQ(want, got) << "round " << round;
    }
  };
}

// The samplers must accept exactly the candidates the portable ones accept, in order, stop at
// 256 wherever that falls inside a group, and continue from a partial count. The streams are
// biased towards the moduli so that both sides of the comparison are common: ML-KEM's
// 3329 = 0xd01 spans bytes 0-1, ML-DSA's top byte (0x7f after masking) sits at every third byte.
template <class T>
std::function<void()> sampler(int (*portable)(T*, int, const uint8_t*, size_t),
                              int (*vector)(T*, int, const uint8_t*, size_t)) {
  return [=] {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
      const size_t len = 3 * (1 + rng() % 300);  // up to 900 bytes, any multiple of 3
      std::vector<uint8_t> buf(len);
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
      for (size_t i = 0; i + 2 < len; i += 3) {
        if (rng() % 2) buf[i + 1] = static_cast<uint8_t>(0xd0 | (buf[i + 1] & 0x0f));
        if (rng() % 2) buf[i + 2] = static_cast<uint8_t>(0x7f | (rng() % 2) << 7);
      }
      const int start = static_cast<int>(rng() % 257);
      std::vector<T> want(256, -9), got(256, -9);
      const int n1 = portable(want.data(), start, buf.data(), len);
      const int n2 = vector(got.data(), start, buf.data(), len);
      ASSERT_EQ(n1, n2) << "count, round " << round;
      ASSERT_EQ(std::vector(want.begin(), want.begin() + n1),
                std::vector(got.begin(), got.begin() + n2))
          << "round " << round;
    }
  };
}

// Every 16-bit input, for every width the encodings use.
std::function<void()> compressEverywhere(void (*portable)(uint16_t*, const int16_t*, int),
                                         void (*vector)(uint16_t*, const int16_t*, int)) {
  return [=] {
    std::vector<int16_t> f(256);
    std::vector<uint16_t> want(256), got(256);
    for (int d : {12, 10, 4, 1}) {
      for (int base = -32768; base < 32768; base += 256) {
        for (int i = 0; i < 256; ++i) f[i] = static_cast<int16_t>(base + i);
        portable(want.data(), f.data(), d);
        vector(got.data(), f.data(), d);
        ASSERT_EQ(want, got) << "d = " << d << ", inputs from " << base;
      }
    }
  };
}

// ByteEncode_12 of every 16-bit input.
std::function<void()> encode12Everywhere(void (*portable)(uint8_t*, const int16_t*),
                                         void (*vector)(uint8_t*, const int16_t*)) {
  return [=] {
    std::vector<int16_t> f(256);
    std::vector<uint8_t> want(384), got(384);
    for (int base = -32768; base < 32768; base += 256) {
      for (int i = 0; i < 256; ++i) f[i] = static_cast<int16_t>(base + i);
      portable(want.data(), f.data());
      vector(got.data(), f.data());
      ASSERT_EQ(want, got) << "inputs from " << base;
    }
  };
}

// 640 bytes of 20-bit values, the first time all ones.
std::function<void()> unpackGamma1(void (*portable)(int32_t*, const uint8_t*),
                                   void (*vector)(int32_t*, const uint8_t*)) {
  return [=] {
    std::mt19937 rng(8);
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> in(640);
      for (auto& b : in) b = static_cast<uint8_t>(round == 0 ? 0xff : rng());
      std::vector<int32_t> want(256), got(256);
      portable(want.data(), in.data());
      vector(got.data(), in.data());
      ASSERT_EQ(want, got) << "round " << round;
      if (round == 0) {
        EXPECT_EQ(want[255], (1 << 19) - 0xfffff);
      }
    }
  };
}

// The per-coefficient loops of a signing attempt come from one source compiled per instruction
// set. HighBits also freezes its input in place; the hint kernel also ORs its rejection checks
// into a flag. (The mask sum and the use of hints have the shape of a product and are compared
// as one.)
std::function<void()> highBits(void (*portable)(int32_t*, int32_t*),
                               void (*vector)(int32_t*, int32_t*)) {
  return [=] {
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
      auto w = Random<int32_t>(rng, 256, -kDsaQ + 1, kDsaQ - 1), w2 = w;
      std::vector<int32_t> want(256), got(256);
      portable(w.data(), want.data());
      vector(w2.data(), got.data());
      ASSERT_EQ(w, w2) << "frozen w, round " << round;
      ASSERT_EQ(want, got) << "round " << round;
    }
  };
}

using HintsKernel = uint32_t (*)(int32_t*, const int32_t*, const int32_t*, const int32_t*,
                                 uint32_t*);
std::function<void()> hints(HintsKernel portable, HintsKernel vector) {
  return [=] {
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
      const auto w = Random<int32_t>(rng, 256, 0, kDsaQ - 1);
      const auto cs2 = Random<int32_t>(rng, 256, -kDsaQ + 1, kDsaQ - 1);
      const auto ct0 = Random<int32_t>(rng, 256, -kDsaQ + 1, kDsaQ - 1);
      std::vector<int32_t> want(256), got(256);
      uint32_t r1 = 0, r2 = 0;
      EXPECT_EQ(portable(want.data(), w.data(), cs2.data(), ct0.data(), &r1),
                vector(got.data(), w.data(), cs2.data(), ct0.data(), &r2))
          << "round " << round;
      EXPECT_EQ(r1, r2) << "round " << round;
      ASSERT_EQ(want, got) << "round " << round;
    }
  };
}

// Both against the swap itself: c[i] = c[j], then c[j] = sign.
std::function<void()> ballStep(void (*portable)(int8_t*, int32_t, int32_t, int32_t),
                               void (*vector)(int8_t*, int32_t, int32_t, int32_t)) {
  return [=] {
    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
      auto c1 = Random<int8_t>(rng, 256, -1, 1), c2 = c1, want = c1;
      const int32_t i = static_cast<int32_t>(207 + round % 49);
      const int32_t j = static_cast<int32_t>(rng() % (i + 1));
      const int32_t sign = round % 2 ? 1 : -1;
      want[i] = want[j];
      want[j] = static_cast<int8_t>(sign);
      portable(c1.data(), i, j, sign);
      vector(c2.data(), i, j, sign);
      ASSERT_EQ(c1, want) << "i " << i << " j " << j;
      ASSERT_EQ(c2, want) << "i " << i << " j " << j;
    }
  };
}

// A pair for one instruction set, and pairs for both (the ML-DSA transforms, products and loops
// have AVX-512 builds too).
#define FG_PAIR(kernel, isa, compare, ...) \
  KernelPair { #kernel, k##isa, compare(kernel##Portable, kernel##isa __VA_OPT__(, ) __VA_ARGS__) }
#define FG_PAIRS(kernel, compare, ...) \
  FG_PAIR(kernel, Avx2, compare, __VA_ARGS__), FG_PAIR(kernel, Avx512, compare, __VA_ARGS__)

std::vector<KernelPair> kernelPairs() {
  constexpr int64_t q = kDsaQ;
  return {
      FG_PAIR(KemNtt, Avx2, transform, {-3329, 3329}),
      FG_PAIR(KemInvNtt, Avx2, transform, {-1665, 1665}),
      FG_PAIR(KemBaseMulAcc, Avx2, product, 3, {-1665, 4095}, {-1665, 1665}, {0, 0}),
      FG_PAIR(KemCompress, Avx2, compressEverywhere),
      FG_PAIR(KemEncode12, Avx2, encode12Everywhere),
      FG_PAIR(KemRejUniform, Avx2, sampler),
      FG_PAIR(DsaRejUniform, Avx2, sampler),
      FG_PAIR(DsaRejEta, Avx2, sampler),
      FG_PAIR(DsaUnpackGamma1, Avx2, unpackGamma1),
      FG_PAIRS(DsaNtt, transform, {-q + 1, q - 1}),
      FG_PAIRS(DsaInvNtt, transform, {-6283009, 6283008}),
      FG_PAIRS(DsaPointwise, product, 1, {-9 * q, 9 * q}, {0, q - 1}, {0, 0}),
      FG_PAIRS(DsaPointwiseAcc, product, 1, {0, q - 1}, {-9 * q, 9 * q}, {-q + 1, q - 1}),
      FG_PAIRS(DsaMulInvNtt, product, 1, {-9 * q, 9 * q}, {0, q - 1}, {0, 0}),
      FG_PAIRS(DsaRowInvNtt, product, 5, {0, q - 1}, {-q + 1, q - 1}, {0, 0}),
      FG_PAIRS(DsaHighBits, highBits),
      FG_PAIRS(DsaMaskPlus, product, 1, {-(1 << 19) + 1, 1 << 19}, {-q + 1, q - 1}, {0, 0}),
      FG_PAIRS(DsaHints, hints),
      FG_PAIRS(DsaUseHint, product, 1, {-q + 1, q - 1}, {0, 1}, {0, 0}),
      FG_PAIRS(DsaBallStep, ballStep),
  };
}

#undef FG_PAIRS
#undef FG_PAIR

class VectorKernel : public ::testing::TestWithParam<KernelPair> {};

TEST_P(VectorKernel, MatchesPortable) {
  const KernelPair& pair = GetParam();
  if (!pair.isa.available()) GTEST_SKIP() << "no " << pair.isa.shown << " on this processor";
  pair.compare();
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorKernel, ::testing::ValuesIn(kernelPairs()),
                         [](const ::testing::TestParamInfo<KernelPair>& info) {
                           return info.param.kernel + info.param.isa.name;
                         });
#endif

}  // namespace
}  // namespace ferroglyph::pq::detail
