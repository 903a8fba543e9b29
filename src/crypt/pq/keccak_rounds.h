// The 24 rounds of Keccak-f[1600], written once for any lane type that has ^, & and ~ and a
// rotate (a plain 64-bit word, or a vector of four words for four states side by side).
#pragma once

#include <cstdint>

namespace ferroglyph::pq::detail {

inline constexpr uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

#if defined(__GNUC__)
#define FG_PQ_INLINE inline __attribute__((always_inline))
#else
#define FG_PQ_INLINE inline
#endif

template <int N, class L>
FG_PQ_INLINE L Rotl(L x) {
  if constexpr (N == 0) {
    return x;
  } else {
    return (x << N) | (x >> (64 - N));
  }
}

// Lane index x + 5y. One round: theta, rho and pi together (into b), chi, iota. rc holds the 24
// round constants in the lane type.
template <class L>
FG_PQ_INLINE void KeccakRounds(L* state, const L* rc) {
  // Working on a local copy lets the compiler keep lanes in registers across rounds instead of
  // storing every lane back through the pointer each round.
  L a[25];
  for (int i = 0; i < 25; ++i) a[i] = state[i];
  for (int round = 0; round < 24; ++round) {
    const L c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const L c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const L c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const L c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const L c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const L d0 = c4 ^ Rotl<1>(c1);
    const L d1 = c0 ^ Rotl<1>(c2);
    const L d2 = c1 ^ Rotl<1>(c3);
    const L d3 = c2 ^ Rotl<1>(c4);
    const L d4 = c3 ^ Rotl<1>(c0);

    // b[y + 5((2x + 3y) mod 5)] = rotl(a[x + 5y] ^ d[x], r[x][y])
    L b[25];
    b[0] = Rotl<0>(a[0] ^ d0);
    b[10] = Rotl<1>(a[1] ^ d1);
    b[20] = Rotl<62>(a[2] ^ d2);
    b[5] = Rotl<28>(a[3] ^ d3);
    b[15] = Rotl<27>(a[4] ^ d4);
    b[16] = Rotl<36>(a[5] ^ d0);
    b[1] = Rotl<44>(a[6] ^ d1);
    b[11] = Rotl<6>(a[7] ^ d2);
    b[21] = Rotl<55>(a[8] ^ d3);
    b[6] = Rotl<20>(a[9] ^ d4);
    b[7] = Rotl<3>(a[10] ^ d0);
    b[17] = Rotl<10>(a[11] ^ d1);
    b[2] = Rotl<43>(a[12] ^ d2);
    b[12] = Rotl<25>(a[13] ^ d3);
    b[22] = Rotl<39>(a[14] ^ d4);
    b[23] = Rotl<41>(a[15] ^ d0);
    b[8] = Rotl<45>(a[16] ^ d1);
    b[18] = Rotl<15>(a[17] ^ d2);
    b[3] = Rotl<21>(a[18] ^ d3);
    b[13] = Rotl<8>(a[19] ^ d4);
    b[14] = Rotl<18>(a[20] ^ d0);
    b[24] = Rotl<2>(a[21] ^ d1);
    b[9] = Rotl<61>(a[22] ^ d2);
    b[19] = Rotl<56>(a[23] ^ d3);
    b[4] = Rotl<14>(a[24] ^ d4);

    for (int y = 0; y < 25; y += 5) {
      const L b0 = b[y], b1 = b[y + 1], b2 = b[y + 2], b3 = b[y + 3], b4 = b[y + 4];
      a[y] = b0 ^ (~b1 & b2);
      a[y + 1] = b1 ^ (~b2 & b3);
      a[y + 2] = b2 ^ (~b3 & b4);
      a[y + 3] = b3 ^ (~b4 & b0);
      a[y + 4] = b4 ^ (~b0 & b1);
    }
    a[0] = a[0] ^ rc[round];
  }
  for (int i = 0; i < 25; ++i) state[i] = a[i];
}

}  // namespace ferroglyph::pq::detail
