// ML-KEM-768's ring and its one set of tables: the modulus, the Montgomery constants, the NTT's
// zetas and the base-case gammas, and the scalar reductions the scheme and its portable kernels
// share. The vector kernels build their lane tables from these.
//
// Coefficients are 16-bit signed integers modulo q = 3329. Products go through Montgomery
// reduction (R = 2^16) and sums through Barrett reduction, both pure arithmetic.
//
// Include this before any `#pragma GCC target`: the inline functions then hold only baseline
// instructions wherever the linker takes their one copy from.
#pragma once

#include <array>
#include <cstdint>

#include "crypt/pq/ring.h"

namespace ferroglyph::pq::detail::kem {

inline constexpr int kN = 256;
inline constexpr int kK = 3;  // polynomials in a vector
inline constexpr int16_t kQ = 3329;
inline constexpr int16_t kQinv = -3327;  // q^-1 mod 2^16
static_assert(static_cast<int16_t>(kQ * kQinv) == 1);

// x * R mod q as a centred representative.
constexpr int16_t ToMontConst(int64_t x) { return static_cast<int16_t>(MontForm(x, kQ, 16)); }

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for zeta = 17, in Montgomery form.
inline constexpr auto kZetas = [] {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = ToMontConst(PowMod(17, BitReverse(i, 7), kQ));
  return z;
}();
inline constexpr auto kGammas = [] {
  std::array<int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = ToMontConst(PowMod(17, 2 * BitReverse(i, 7) + 1, kQ));
  return g;
}();
// R^2 / 128 mod q: the inverse NTT's final factor, which also removes the R^-1 that base-case
// products leave.
inline constexpr int16_t kInvNttScale = ToMontConst(PowMod(128, kQ - 2, kQ) * 65536 % kQ);
// R^2 mod q: a Montgomery product with it multiplies by R.
inline constexpr int16_t kMontR2 = ToMontConst(65536);

inline int16_t MontReduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQinv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

inline int16_t FqMul(int16_t a, int16_t b) { return MontReduce(static_cast<int32_t>(a) * b); }

// A representative of a mod q in about [-q/2, q/2], for |a| < 2^15.
inline int16_t Barrett(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// From (-q, q) to [0, q).
inline int16_t CaddQ(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & kQ)); }

}  // namespace ferroglyph::pq::detail::kem
