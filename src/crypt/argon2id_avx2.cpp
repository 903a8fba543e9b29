// The Argon2 block compression in AVX2, with exactly the results of the portable kernel in
// argon2id.cpp. Compiled for AVX2 and reached only after the run-time check of the processor.
//
// A vector holds four words. A row round takes its sixteen words as four vectors (the four
// column mixes run side by side), turns the second, third and fourth vectors by one, two and
// three words so that the diagonal mixes line up, and turns them back. A column round takes
// the same shape from word pairs of eight rows, each vector loaded from two 128-bit halves.
// Intermediate values go to the caller's scratch block; every load and store is unaligned, so
// nothing depends on how a stack or heap aligns 32-byte values.
#include "crypt/argon2id_kernels.h"

#ifdef FG_ARGON2_SIMD
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace ferroglyph::crypt::detail {

namespace {

inline __m256i load(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(uint64_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// Two 128-bit halves from two places, and back.
inline __m256i load2(const uint64_t* lo, const uint64_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}
inline void store2(uint64_t* lo, uint64_t* hi, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

inline __m256i blaMka(__m256i x, __m256i y) {
  const __m256i m = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(m, m));
}
inline __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
inline __m256i rotr24(__m256i x) {
  const __m256i k = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4,
                                     5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, k);
}
inline __m256i rotr16(__m256i x) {
  const __m256i k = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3,
                                     4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, k);
}
inline __m256i rotr63(__m256i x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

inline void mix(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blaMka(a, b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr24(_mm256_xor_si256(b, c));
  a = blaMka(a, b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = blaMka(c, d);
  b = rotr63(_mm256_xor_si256(b, c));
}

inline void round4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  mix(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  mix(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

}  // namespace

void Argon2FillAvx2(const Argon2Block* prev, const Argon2Block* ref, Argon2Block* next,
                    bool withXor, Argon2Block* scratch) {
  uint64_t* r = scratch->v;
  for (int k = 0; k < kArgon2BlockWords; k += 4) {
    const __m256i x = _mm256_xor_si256(load(prev->v + k), load(ref->v + k));
    store(r + k, x);
    store(next->v + k, withXor ? _mm256_xor_si256(x, load(next->v + k)) : x);
  }
  for (int row = 0; row < 8; ++row) {
    uint64_t* w = r + 16 * row;
    __m256i a = load(w), b = load(w + 4), c = load(w + 8), d = load(w + 12);
    round4(a, b, c, d);
    store(w, a);
    store(w + 4, b);
    store(w + 8, c);
    store(w + 12, d);
  }
  for (int col = 0; col < 8; ++col) {
    uint64_t* w = r + 2 * col;
    __m256i a = load2(w, w + 16), b = load2(w + 32, w + 48);
    __m256i c = load2(w + 64, w + 80), d = load2(w + 96, w + 112);
    round4(a, b, c, d);
    store2(w, w + 16, a);
    store2(w + 32, w + 48, b);
    store2(w + 64, w + 80, c);
    store2(w + 96, w + 112, d);
  }
  for (int k = 0; k < kArgon2BlockWords; k += 4) {
    store(next->v + k, _mm256_xor_si256(load(next->v + k), load(r + k)));
  }
}

}  // namespace ferroglyph::crypt::detail

#pragma GCC pop_options

#endif  // FG_ARGON2_SIMD
