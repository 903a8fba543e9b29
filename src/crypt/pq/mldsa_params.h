// ML-DSA-65's parameters and its one set of tables: the modulus, the Montgomery constants, the
// NTT's zetas, and the scalar reductions and rounding the scheme and every build of its kernels
// share. The vector kernels build their lane tables from these.
//
// Coefficients are 32-bit signed integers modulo q = 8380417; products go through Montgomery
// reduction (R = 2^32). The NTT's zetas are held as zeta*R so its output is exact, pointwise
// products leave a factor R^-1, and the inverse NTT's final scaling (by R^2/256) removes it.
//
// Include this before any `#pragma GCC target`: the inline functions then hold only baseline
// instructions wherever the linker takes their one copy from, and the vector builds of the
// per-coefficient loops inline them into their own code.
#pragma once

#include <array>
#include <cstdint>

#include "crypt/pq/ring.h"

namespace ferroglyph::pq::detail::dsa {

inline constexpr int kN = 256;
inline constexpr int32_t kQ = 8380417;
inline constexpr int32_t kQinv = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<uint32_t>(kQ) * static_cast<uint32_t>(kQinv) == 1u);
inline constexpr int kD = 13;
inline constexpr int kK = 6;
inline constexpr int kL = 5;
inline constexpr int32_t kEta = 4;
inline constexpr int kTau = 49;
inline constexpr int32_t kBeta = kTau * kEta;  // 196
inline constexpr int32_t kGamma1 = 1 << 19;
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;  // 261888
inline constexpr int kOmega = 55;

// x * R mod q as a centred representative.
constexpr int32_t ToMontConst(int64_t x) { return static_cast<int32_t>(MontForm(x, kQ, 32)); }

// zeta^BitRev8(i) for zeta = 1753, in Montgomery form.
inline constexpr auto kZetas = [] {
  std::array<int32_t, 256> z{};
  for (int i = 0; i < 256; ++i) z[i] = ToMontConst(PowMod(1753, BitReverse(i, 8), kQ));
  return z;
}();
// R^2 / 256 mod q: the inverse NTT's final factor.
inline constexpr int32_t kInvNttScale =
    ToMontConst(PowMod(256, kQ - 2, kQ) * ((int64_t{1} << 32) % kQ) % kQ);

inline int32_t MontReduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(kQinv));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

inline int32_t MontMul(int32_t a, int32_t b) { return MontReduce(static_cast<int64_t>(a) * b); }

// A representative of a in about [-6283009, 6283008], for a <= 2^31 - 2^22.
inline int32_t Reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// From (-q, q) to [0, q).
inline int32_t CaddQ(int32_t a) { return a + ((a >> 31) & kQ); }

// Canonical [0, q) from anything Reduce32 accepts.
inline int32_t Freeze(int32_t a) { return CaddQ(Reduce32(a)); }

// Decompose of a canonical coefficient: a = a1 * 2 gamma2 + a0 with a0 in (-gamma2, gamma2],
// except that the top bucket (a1 = 16) wraps to a1 = 0 with a0 one less.
// a1 = floor((a + gamma2 - 1) / (2 gamma2)), and 2 gamma2 = 512 * 1023: the division is a shift
// and a multiplication by 16401 / 2^24, exact for the whole range (checked exhaustively).
inline void Decompose(int32_t a, int32_t& a1, int32_t& a0) {
  const int32_t m = (a + kGamma2 - 1) >> 9;
  const int32_t r1 = (m * 16401) >> 24;
  const int32_t r0 = a - r1 * 2 * kGamma2;
  const int32_t top = r1 >> 4;  // 1 exactly when r1 = 16
  a1 = r1 & 15;
  a0 = r0 - top;
}

inline int32_t HighBits(int32_t a) {
  int32_t a1, a0;
  Decompose(a, a1, a0);
  return a1;
}

// 1 when |a| >= bound (a centred), else 0.
inline uint32_t AtLeast(int32_t a, int32_t bound) {
  const int32_t m = a >> 31;
  const int32_t abs = (a ^ m) - m;
  return static_cast<uint32_t>(bound - 1 - abs) >> 31;
}

}  // namespace ferroglyph::pq::detail::dsa
