// The Argon2 block compression in AVX-512F, with exactly the results of the portable kernel in
// argon2id.cpp. Compiled for AVX-512F and reached only after the run-time check of the
// processor.
//
// The whole block lives in sixteen 512-bit registers, two per row of sixteen words, and the
// rotations are single instructions. A vector holds two independent four-word groups (one per
// 256-bit half), so each round mixes two groups of sixteen words at once: two rows in the row
// rounds, two word-pair columns in the column rounds. Regrouping between the register layout
// and the round's layout is done with lane shuffles; the diagonal turns stay inside each half.
// Every load and store is unaligned.
#include "crypt/argon2id_kernels.h"

#ifdef FG_ARGON2_SIMD
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f")
// GCC 12's AVX-512 intrinsics start some results from a deliberately undefined vector, which
// its own uninitialized-use warning flags inside the intrinsics' headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ferroglyph::crypt::detail {

namespace {

inline __m512i blaMka(__m512i x, __m512i y) {
  const __m512i m = _mm512_mul_epu32(x, y);
  return _mm512_add_epi64(_mm512_add_epi64(x, y), _mm512_add_epi64(m, m));
}

inline void mix(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = blaMka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
  c = blaMka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
  a = blaMka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
  c = blaMka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

inline void round8(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  mix(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  mix(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

constexpr int kLo = _MM_SHUFFLE(1, 0, 1, 0);
constexpr int kHi = _MM_SHUFFLE(3, 2, 3, 2);

// Row rounds on rows 2j and 2j + 1 (registers z[4j] .. z[4j + 3]): the first half of each
// vector belongs to row 2j, the second to row 2j + 1.
inline void rowPair(__m512i* z) {
  __m512i a = _mm512_shuffle_i64x2(z[0], z[2], kLo);
  __m512i b = _mm512_shuffle_i64x2(z[0], z[2], kHi);
  __m512i c = _mm512_shuffle_i64x2(z[1], z[3], kLo);
  __m512i d = _mm512_shuffle_i64x2(z[1], z[3], kHi);
  round8(a, b, c, d);
  z[0] = _mm512_shuffle_i64x2(a, b, kLo);
  z[2] = _mm512_shuffle_i64x2(a, b, kHi);
  z[1] = _mm512_shuffle_i64x2(c, d, kLo);
  z[3] = _mm512_shuffle_i64x2(c, d, kHi);
}

// Column rounds. Register z[2r + h] holds the word pairs 4h .. 4h + 3 of row r. For the pairs
// 4h + 2q and 4h + 2q + 1, the vector of rows (r, r + 1) is (pair of r, pair of r + 1) in each
// half; gather() builds it from the two rows' registers and scatter() puts it back.
inline __m512i gather(__m512i rowA, __m512i rowB, int q) {
  const __m512i idx = q == 0 ? _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11)
                             : _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  return _mm512_permutex2var_epi64(rowA, idx, rowB);
}
inline void scatter(__m512i v0, __m512i v1, __m512i& rowA, __m512i& rowB) {
  rowA = _mm512_permutex2var_epi64(v0, _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13), v1);
  rowB = _mm512_permutex2var_epi64(v0, _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15), v1);
}

inline void columnQuad(__m512i* z, int h) {
  __m512i v[4][2];  // rows (0,1), (2,3), (4,5), (6,7); q = 0, 1
  for (int g = 0; g < 4; ++g) {
    for (int q = 0; q < 2; ++q) v[g][q] = gather(z[4 * g + h], z[4 * g + 2 + h], q);
  }
  round8(v[0][0], v[1][0], v[2][0], v[3][0]);
  round8(v[0][1], v[1][1], v[2][1], v[3][1]);
  for (int g = 0; g < 4; ++g) scatter(v[g][0], v[g][1], z[4 * g + h], z[4 * g + 2 + h]);
}

}  // namespace

void Argon2FillAvx512(const Argon2Block* prev, const Argon2Block* ref, Argon2Block* next,
                      bool withXor, Argon2Block* /*scratch*/) {
  __m512i z[16];
  for (int k = 0; k < 16; ++k) {
    z[k] = _mm512_xor_si512(_mm512_loadu_si512(prev->v + 8 * k),
                            _mm512_loadu_si512(ref->v + 8 * k));
    const __m512i keep =
        withXor ? _mm512_xor_si512(z[k], _mm512_loadu_si512(next->v + 8 * k)) : z[k];
    _mm512_storeu_si512(next->v + 8 * k, keep);
  }
  for (int j = 0; j < 4; ++j) rowPair(z + 4 * j);
  columnQuad(z, 0);
  columnQuad(z, 1);
  for (int k = 0; k < 16; ++k) {
    _mm512_storeu_si512(next->v + 8 * k,
                        _mm512_xor_si512(z[k], _mm512_loadu_si512(next->v + 8 * k)));
  }
}

}  // namespace ferroglyph::crypt::detail

#pragma GCC diagnostic pop
#pragma GCC pop_options

#endif  // FG_ARGON2_SIMD
