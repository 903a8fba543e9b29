// ML-KEM polynomial arithmetic in AVX2: NTT, inverse NTT and the base-case product sum on 256
// int16 coefficients, with exactly the results of the portable code in mlkem_portable.cpp.
// Compiled for AVX2 and reached only after the run-time check of the processor.
//
// Layers whose butterflies span 16 or more coefficients work across vectors. For the spans 8,
// 4 and 2 the polynomial (16 vectors of 16 lanes) is transposed as a 16x16 matrix, so that those
// butterflies also work across vectors with a vector of per-lane zetas, and transposed back:
// the memory order stays the natural one. The base-case products work on adjacent pairs in
// place, swapping the two halves of each pair with a shuffle.
//
// The transforms keep their temporaries in vector registers and write only the caller's
// buffer, which the caller wipes: nothing secret is left in a local array of their own.
#include <cstdint>

#include "crypt/pq/mlkem_kernels.h"
#include "crypt/pq/mlkem_params.h"

#ifdef FG_PQ_KECCAK_AVX2
#include <immintrin.h>

#include <array>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace ferroglyph::pq::detail {

namespace {

using namespace kem;

constexpr int16_t qinvTimes(int16_t z) { return static_cast<int16_t>(z * kQinv); }

struct Lanes {
  alignas(32) int16_t z[16];
  alignas(32) int16_t zq[16];
};

// Lane v gets zeta[index(v)].
template <class F>
constexpr Lanes makeLanes(F index) {
  Lanes l{};
  for (int v = 0; v < 16; ++v) {
    l.z[v] = kZetas[index(v)];
    l.zq[v] = qinvTimes(l.z[v]);
  }
  return l;
}

// Forward, in the transposed form (vector l holds coefficient 16v + l in lane v):
// span 8: k = 16 + v; span 4: k = 32 + 2v + h; span 2: k = 64 + 4v + h.
constexpr Lanes kFwd8 = makeLanes([](int v) { return 16 + v; });
constexpr auto kFwd4 = [] {
  std::array<Lanes, 2> t{};
  for (int h = 0; h < 2; ++h) t[h] = makeLanes([h](int v) { return 32 + 2 * v + h; });
  return t;
}();
constexpr auto kFwd2 = [] {
  std::array<Lanes, 4> t{};
  for (int h = 0; h < 4; ++h) t[h] = makeLanes([h](int v) { return 64 + 4 * v + h; });
  return t;
}();
// Inverse: k = 256/span - 1 - g: span 2: g = 4v + h; span 4: g = 2v + h; span 8: g = v.
constexpr auto kInv2 = [] {
  std::array<Lanes, 4> t{};
  for (int h = 0; h < 4; ++h) t[h] = makeLanes([h](int v) { return 127 - (4 * v + h); });
  return t;
}();
constexpr auto kInv4 = [] {
  std::array<Lanes, 2> t{};
  for (int h = 0; h < 2; ++h) t[h] = makeLanes([h](int v) { return 63 - (2 * v + h); });
  return t;
}();
constexpr Lanes kInv8 = makeLanes([](int v) { return 31 - v; });

// gamma_i in the odd lane 2i + 1 (even lanes unused).
struct Gammas {
  alignas(32) int16_t g[256];
  alignas(32) int16_t gq[256];
};
constexpr Gammas kGam = [] {
  Gammas t{};
  for (int i = 0; i < 128; ++i) {
    const int16_t g = kGammas[i];
    t.g[2 * i + 1] = g;
    t.gq[2 * i + 1] = qinvTimes(g);
  }
  return t;
}();

inline __m256i load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Montgomery product with a constant b given with bq = b * q^-1 mod 2^16.
inline __m256i fqmulQ(__m256i a, __m256i b, __m256i bq) {
  const __m256i t = _mm256_mullo_epi16(a, bq);
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// Montgomery product of two vectors.
inline __m256i fqmul(__m256i a, __m256i b) {
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kQinv));
  const __m256i hi = _mm256_mulhi_epi16(a, b);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

// a - round(a v / 2^26) q with v = 20159, exactly as kem::Barrett().
inline __m256i barrett(__m256i a) {
  const __m256i h = _mm256_mulhi_epi16(a, _mm256_set1_epi16(20159));
  const __m256i t = _mm256_srai_epi16(_mm256_add_epi16(h, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// 16x16 transpose of 16-bit lanes by recursive block swaps (blocks of 8, 4, 2, 1).
inline void transpose16(__m256i r[16]) {
  for (int i = 0; i < 8; ++i) {
    const __m256i a = r[i], b = r[i + 8];
    r[i] = _mm256_permute2x128_si256(a, b, 0x20);
    r[i + 8] = _mm256_permute2x128_si256(a, b, 0x31);
  }
  for (int i = 0; i < 16; ++i) {
    if (i & 4) continue;
    const __m256i a = r[i], b = r[i + 4];
    r[i] = _mm256_unpacklo_epi64(a, b);
    r[i + 4] = _mm256_unpackhi_epi64(a, b);
  }
  for (int i = 0; i < 16; ++i) {
    if (i & 2) continue;
    const __m256i a = r[i], b = r[i + 2];
    r[i] = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xaa);
    r[i + 2] = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xaa);
  }
  for (int i = 0; i < 16; i += 2) {
    const __m256i a = r[i], b = r[i + 1];
    r[i] = _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xaa);
    r[i + 1] = _mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xaa);
  }
}

inline void fwdButterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) {
  const __m256i t = fqmulQ(hi, z, zq);
  hi = _mm256_sub_epi16(lo, t);
  lo = _mm256_add_epi16(lo, t);
}

inline void invButterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) {
  const __m256i t = lo;
  lo = barrett(_mm256_add_epi16(t, hi));
  hi = fqmulQ(_mm256_sub_epi16(hi, t), z, zq);
}

inline __m256i lanes(const int16_t* p) { return load(p); }

// Swaps the two 16-bit halves of every 32-bit lane: (x0, x1) -> (x1, x0).
inline __m256i swapPairs(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, 16), _mm256_srli_epi32(x, 16));
}

}  // namespace

namespace {

// For each 8-bit mask of accepted candidates, the byte shuffle that moves the accepted 16-bit
// words to the front, in order.
constexpr auto kCompact16 = [] {
  std::array<std::array<uint8_t, 16>, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if ((m >> i) & 1) {
        t[m][2 * n] = static_cast<uint8_t>(2 * i);
        t[m][2 * n + 1] = static_cast<uint8_t>(2 * i + 1);
        ++n;
      }
    }
    for (; n < 8; ++n) t[m][2 * n] = t[m][2 * n + 1] = 0x80;
  }
  return t;
}();

}  // namespace

// 24 bytes give 16 candidates: bytes 0-11 are placed in the low half of a vector and 12-23 in
// the high half, a shuffle gathers each candidate's two bytes into a 16-bit word, masks and
// shifts leave the 12 bits, and each group of eight is compacted through the table above.
int KemRejUniformAvx2(int16_t* f, int count, const uint8_t* buf, size_t len) {
  const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i low12 = _mm256_set1_epi32(0x0fff);  // even words keep their low 12 bits
  const __m256i q = _mm256_set1_epi16(kQ);
  size_t p = 0;
  while (count <= 256 - 16 && p + 24 <= len) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + p + 8));
    const __m256i x = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), gather);
    const __m256i v = _mm256_blend_epi16(_mm256_and_si256(x, low12), _mm256_srli_epi16(x, 4), 0xaa);
    const __m256i ok = _mm256_cmpgt_epi16(q, v);
    const uint32_t bits =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(ok, _mm256_setzero_si256())));
    const uint32_t m0 = bits & 0xff, m1 = (bits >> 16) & 0xff;
    const __m128i c0 =
        _mm_shuffle_epi8(_mm256_castsi256_si128(v),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact16[m0].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f + count), c0);
    count += __builtin_popcount(m0);
    const __m128i c1 =
        _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact16[m1].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f + count), c1);
    count += __builtin_popcount(m1);
    p += 24;
  }
  return KemRejUniformPortable(f, count, buf + p, len - p);
}

namespace {

// The canonical representative in [0, q).
inline __m256i canonical(__m256i a) {
  const __m256i r = barrett(a);
  return _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), _mm256_set1_epi16(kQ)));
}

// Compress_10 of eight canonical values in 32-bit lanes: floor(((x << 10) + 1664) / q), the
// division being a multiplication by 2580335 and a shift by 33 (exact for every x below q).
inline __m256i compress10(__m256i x) {
  const __m256i m = _mm256_set1_epi32(2580335);
  const __m256i n = _mm256_add_epi32(_mm256_slli_epi32(x, 10), _mm256_set1_epi32(1664));
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(n, m), 33);
  const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), m), 1);
  const __m256i r = _mm256_blend_epi32(even, odd, 0xaa);
  return _mm256_and_si256(r, _mm256_set1_epi32(1023));
}

}  // namespace

// Compress_4 is ((x * 630 >> 16) + 1) >> 1 and Compress_1 is 833 <= x <= 2496, both exact for
// every x below q (checked exhaustively by the tests against the portable definition).
void KemCompressAvx2(uint16_t* out, const int16_t* f, int d) {
  for (int i = 0; i < 256; i += 16) {
    const __m256i x = canonical(load(f + i));
    __m256i r;
    switch (d) {
      case 12:
        r = x;
        break;
      case 10: {
        const __m256i lo = compress10(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(x)));
        const __m256i hi = compress10(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(x, 1)));
        r = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xd8);
        break;
      }
      case 4: {
        const __m256i t = _mm256_mulhi_epu16(x, _mm256_set1_epi16(630));
        r = _mm256_and_si256(_mm256_srli_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1)), 1),
                             _mm256_set1_epi16(15));
        break;
      }
      default: {  // 1
        const __m256i above = _mm256_cmpgt_epi16(x, _mm256_set1_epi16(832));
        const __m256i below = _mm256_cmpgt_epi16(_mm256_set1_epi16(2497), x);
        r = _mm256_srli_epi16(_mm256_and_si256(above, below), 15);
        break;
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
}

// ByteEncode_12 of the canonical representatives: each pair of 12-bit values becomes a 24-bit
// lane (madd with 1 and 4096), the lanes' three low bytes are gathered in each half and the two
// halves' 12 bytes are joined.
void KemEncode12Avx2(uint8_t* out, const int16_t* f) {
  const __m256i pair = _mm256_set1_epi32((4096 << 16) | 1);
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  for (int i = 0; i < 256; i += 16, out += 24) {
    const __m256i d = _mm256_madd_epi16(canonical(load(f + i)), pair);
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(d, pick), join);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(b));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(b, 1));
  }
}

void KemNttAvx2(int16_t* p) {
  __m256i r[16];
  for (int v = 0; v < 16; ++v) r[v] = load(p + 16 * v);
  int k = 1;
  for (int len = 8; len >= 1; len >>= 1) {  // spans 128..16 in vectors
    for (int start = 0; start < 16; start += 2 * len) {
      const int16_t zs = kZetas[k++];
      const __m256i z = _mm256_set1_epi16(zs), zq = _mm256_set1_epi16(qinvTimes(zs));
      for (int j = start; j < start + len; ++j) fwdButterfly(r[j], r[j + len], z, zq);
    }
  }
  transpose16(r);
  {
    const __m256i z = lanes(kFwd8.z), zq = lanes(kFwd8.zq);
    for (int l = 0; l < 8; ++l) fwdButterfly(r[l], r[l + 8], z, zq);
  }
  for (int h = 0; h < 2; ++h) {
    const __m256i z = lanes(kFwd4[h].z), zq = lanes(kFwd4[h].zq);
    for (int l = 8 * h; l < 8 * h + 4; ++l) fwdButterfly(r[l], r[l + 4], z, zq);
  }
  for (int h = 0; h < 4; ++h) {
    const __m256i z = lanes(kFwd2[h].z), zq = lanes(kFwd2[h].zq);
    for (int l = 4 * h; l < 4 * h + 2; ++l) fwdButterfly(r[l], r[l + 2], z, zq);
  }
  transpose16(r);
  for (int v = 0; v < 16; ++v) store(p + 16 * v, barrett(r[v]));
}

void KemInvNttAvx2(int16_t* p) {
  __m256i r[16];
  for (int v = 0; v < 16; ++v) r[v] = load(p + 16 * v);
  transpose16(r);
  for (int h = 0; h < 4; ++h) {
    const __m256i z = lanes(kInv2[h].z), zq = lanes(kInv2[h].zq);
    for (int l = 4 * h; l < 4 * h + 2; ++l) invButterfly(r[l], r[l + 2], z, zq);
  }
  for (int h = 0; h < 2; ++h) {
    const __m256i z = lanes(kInv4[h].z), zq = lanes(kInv4[h].zq);
    for (int l = 8 * h; l < 8 * h + 4; ++l) invButterfly(r[l], r[l + 4], z, zq);
  }
  {
    const __m256i z = lanes(kInv8.z), zq = lanes(kInv8.zq);
    for (int l = 0; l < 8; ++l) invButterfly(r[l], r[l + 8], z, zq);
  }
  transpose16(r);
  for (int len = 1; len <= 8; len <<= 1) {  // spans 16..128 in vectors
    int k = 16 / len - 1;
    for (int start = 0; start < 16; start += 2 * len, --k) {
      const int16_t zs = kZetas[k];
      const __m256i z = _mm256_set1_epi16(zs), zq = _mm256_set1_epi16(qinvTimes(zs));
      for (int j = start; j < start + len; ++j) invButterfly(r[j], r[j + len], z, zq);
    }
  }
  const __m256i f = _mm256_set1_epi16(kInvNttScale),
                fq = _mm256_set1_epi16(qinvTimes(kInvNttScale));
  for (int v = 0; v < 16; ++v) store(p + 16 * v, fqmulQ(r[v], f, fq));
}

void KemBaseMulAccAvx2(int16_t* r, const int16_t* a, const int16_t* b) {
  for (int i = 0; i < 256; i += 16) {
    const __m256i g = load(kGam.g + i), gq = load(kGam.gq + i);
    __m256i acc = _mm256_setzero_si256();
    for (int v = 0; v < 3; ++v) {
      const __m256i x = load(a + 256 * v + i), y = load(b + 256 * v + i);
      const __m256i p = fqmul(x, y);                                        // (a0 b0, a1 b1)
      const __m256i q = fqmul(x, swapPairs(y));                             // (a0 b1, a1 b0)
      const __m256i c0 = _mm256_add_epi16(p, swapPairs(fqmulQ(p, g, gq)));  // a0b0 + a1b1 gamma
      const __m256i c1 = _mm256_add_epi16(q, swapPairs(q));                 // a0b1 + a1b0
      acc = _mm256_add_epi16(acc, _mm256_blend_epi16(c0, c1, 0xaa));
    }
    store(r + i, barrett(acc));
  }
}

}  // namespace ferroglyph::pq::detail

#pragma GCC pop_options
#endif
