// Keccak-f[1600] on four states at once in 256-bit vectors. Everything in this file is compiled
// for AVX2 and is reached only after a run-time check of the processor (keccak_x4.cpp).
#include <bit>
#include <cstdint>
#include <cstring>

#include "crypt/pq/keccak_x4.h"

#ifdef FG_PQ_KECCAK_AVX2
#include <immintrin.h>

// Included before any target region, so that its rounds can be inlined into each of them (the
// rounds are always inlined, so vector lanes never cross a call: no ABI question arises).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#include "crypt/pq/keccak_rounds.h"
#pragma GCC diagnostic pop

#pragma GCC push_options
#pragma GCC target("avx2")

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

// The first `words` words of four interleaved states (word i of state k at s[stride * i + k]),
// one state to each output: 4x4 transposes of 64-bit words, the last words one by one.
void DeinterleaveAvx2(const uint64_t* s, size_t stride, size_t words, uint8_t* const out[4]) {
  size_t i = 0;
  for (; i + 4 <= words; i += 4) {
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + stride * i));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + stride * (i + 1)));
    const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + stride * (i + 2)));
    const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + stride * (i + 3)));
    const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
    const __m256i o[4] = {
        _mm256_permute2x128_si256(t0, t2, 0x20), _mm256_permute2x128_si256(t1, t3, 0x20),
        _mm256_permute2x128_si256(t0, t2, 0x31), _mm256_permute2x128_si256(t1, t3, 0x31)};
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + 8 * i), o[k]);
    }
  }
  for (; i < words; ++i) {
    for (int k = 0; k < 4; ++k) std::memcpy(out[k] + 8 * i, s + stride * i + k, 8);
  }
}

}  // namespace ferroglyph::pq::detail

#pragma GCC pop_options

// The same rounds for processors with AVX-512VL, where rotations and three-input logic are
// single instructions on 256-bit vectors.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")

namespace ferroglyph::pq::detail {

typedef uint64_t V8 __attribute__((vector_size(64)));

struct RotV8 {
  V8 operator()(V8 x, int n) const { return (x << n) | (x >> (64 - n)); }
};
struct RoundConstantV8 {
  V8 operator()(int i) const {
    const uint64_t c = kKeccakRoundConstants[i];
    return V8{c, c, c, c, c, c, c, c};
  }
};

// Eight states in 512-bit vectors.
void KeccakF1600x8Avx512(uint64_t s[25][8]) {
  V8 a[25];
  std::memcpy(a, s, sizeof a);
  KeccakPermute(a, RotV8{}, RoundConstantV8{});
  std::memcpy(s, a, sizeof a);
}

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
