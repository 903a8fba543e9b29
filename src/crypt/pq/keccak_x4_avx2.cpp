// Keccak-f[1600] on four states at once in 256-bit vectors. Everything in this file is compiled
// for AVX2 and is reached only after a run-time check of the processor (keccak_x4.cpp).
#include <bit>
#include <cstdint>
#include <cstring>

#include "crypt/pq/keccak_x4.h"

#ifdef FG_PQ_KECCAK_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
#include "crypt/pq/keccak_rounds.h"

namespace ferroglyph::pq::detail {

typedef uint64_t V4 __attribute__((vector_size(32)));

struct RotV4 {
  V4 operator()(V4 x, int n) const { return (x << n) | (x >> (64 - n)); }
};
struct RoundConstantV4 {
  V4 operator()(int i) const {
    const uint64_t c = kKeccakRoundConstants[i];
    return V4{c, c, c, c};
  }
};

void KeccakF1600x4Avx2(uint64_t s[25][4]) {
  V4 a[25];
  std::memcpy(a, s, sizeof a);
  KeccakPermute(a, RotV4{}, RoundConstantV4{});
  std::memcpy(s, a, sizeof a);
}

}  // namespace ferroglyph::pq::detail

#pragma GCC pop_options

// The same rounds for processors with AVX-512VL, where rotations and three-input logic are
// single instructions on 256-bit vectors.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")

namespace ferroglyph::pq::detail {

void KeccakF1600x4Avx512(uint64_t s[25][4]) {
  V4 a[25];
  std::memcpy(a, s, sizeof a);
  KeccakPermute(a, RotV4{}, RoundConstantV4{});
  std::memcpy(s, a, sizeof a);
}

}  // namespace ferroglyph::pq::detail

#pragma GCC pop_options

// The single-state permutation with BMI1/BMI2.
#pragma GCC push_options
#pragma GCC target("bmi,bmi2")

namespace ferroglyph::pq::detail {
#define FG_PQ_KERNEL(name) name##Bmi2
#include "crypt/pq/keccak_f1600.inc"
#undef FG_PQ_KERNEL
}  // namespace ferroglyph::pq::detail

#pragma GCC pop_options
#endif
