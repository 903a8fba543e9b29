// ML-DSA polynomial arithmetic in AVX2: NTT, inverse NTT and pointwise products on 256 int32
// coefficients, with exactly the results of the portable code in mldsa_portable.cpp (same
// Montgomery bookkeeping, same bounds). Everything here is compiled for AVX2 and is reached only
// after the run-time check of the processor.
//
// The transforms make two passes over memory. The first takes the layers of spans 128, 64 and
// 32 on columns of eight vectors (coefficients 8c + 32i), one zeta per vector. The second takes
// blocks of 64 coefficients: spans 16 and 8 across vectors, then, with the block transposed as
// an 8x8 matrix, spans 4, 2 and 1 with a vector of eight zetas; the block is transposed back,
// so the order in memory stays the natural one. The inverse runs the same passes in reverse.
//
// The transforms keep their temporaries in vector registers and write only the caller's
// buffer, which the caller wipes: nothing secret is left in a local array of their own.
#include <cstdint>
#include <cstring>

#include "crypt/pq/ct.h"
#include "crypt/pq/mldsa_kernels.h"
#include "crypt/pq/mldsa_params.h"

#ifdef FG_PQ_KECCAK_AVX2
#include <immintrin.h>

#include <array>

#pragma GCC push_options
#pragma GCC target("avx2")

namespace ferroglyph::pq::detail {

namespace {

using namespace dsa;

constexpr int32_t qinvTimes(int32_t z) {
  return static_cast<int32_t>(static_cast<uint32_t>(z) * static_cast<uint32_t>(kQinv));
}

// Per-lane zetas of the in-block layers, for block b (0..3) and lane v (0..7); the forward
// transform uses zetas[m], the inverse -zetas[m] (see the index formulas in the functions).
struct LaneZetas {
  alignas(32) int32_t z[8];
  alignas(32) int32_t zq[8];
};

constexpr LaneZetas makeLane(int base, int stride, int offset, bool negate) {
  LaneZetas l{};
  for (int v = 0; v < 8; ++v) {
    int32_t z = kZetas[base + stride * v + offset];
    if (negate) z = -z;
    l.z[v] = z;
    l.zq[v] = qinvTimes(z);
  }
  return l;
}

// Forward: span 4: m = 32 + 8b + v; span 2: m = 64 + 16b + 2v + h; span 1: m = 128 + 32b + 4v + h.
constexpr auto kFwd4 = [] {
  std::array<LaneZetas, 4> t{};
  for (int b = 0; b < 4; ++b) t[b] = makeLane(32 + 8 * b, 1, 0, false);
  return t;
}();
constexpr auto kFwd2 = [] {
  std::array<std::array<LaneZetas, 2>, 4> t{};
  for (int b = 0; b < 4; ++b)
    for (int h = 0; h < 2; ++h) t[b][h] = makeLane(64 + 16 * b, 2, h, false);
  return t;
}();
constexpr auto kFwd1 = [] {
  std::array<std::array<LaneZetas, 4>, 4> t{};
  for (int b = 0; b < 4; ++b)
    for (int h = 0; h < 4; ++h) t[b][h] = makeLane(128 + 32 * b, 4, h, false);
  return t;
}();
// Inverse: m = 256/span - 1 - g with g the group; span 1: g = 32b + 4v + h; span 2:
// g = 16b + 2v + h; span 4: g = 8b + v. Zetas negated. makeLane adds, so the tables are built
// with an explicit loop.
constexpr LaneZetas makeInvLane(int top, int base, int stride, int offset) {
  LaneZetas l{};
  for (int v = 0; v < 8; ++v) {
    const int32_t z = -kZetas[top - (base + stride * v + offset)];
    l.z[v] = z;
    l.zq[v] = qinvTimes(z);
  }
  return l;
}
constexpr auto kInv1 = [] {
  std::array<std::array<LaneZetas, 4>, 4> t{};
  for (int b = 0; b < 4; ++b)
    for (int h = 0; h < 4; ++h) t[b][h] = makeInvLane(255, 32 * b, 4, h);
  return t;
}();
constexpr auto kInv2 = [] {
  std::array<std::array<LaneZetas, 2>, 4> t{};
  for (int b = 0; b < 4; ++b)
    for (int h = 0; h < 2; ++h) t[b][h] = makeInvLane(127, 16 * b, 2, h);
  return t;
}();
constexpr auto kInv4 = [] {
  std::array<LaneZetas, 4> t{};
  for (int b = 0; b < 4; ++b) t[b] = makeInvLane(63, 8 * b, 1, 0);
  return t;
}();

inline __m256i load(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Montgomery product of a and b where bq = b * q^-1 mod 2^32 lane by lane.
inline __m256i montMulQ(__m256i a, __m256i b, __m256i bq) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i aOdd = _mm256_srli_epi64(a, 32);
  const __m256i pe = _mm256_mul_epi32(a, b);
  const __m256i po = _mm256_mul_epi32(aOdd, _mm256_srli_epi64(b, 32));
  __m256i te = _mm256_mul_epi32(a, bq);
  __m256i to = _mm256_mul_epi32(aOdd, _mm256_srli_epi64(bq, 32));
  te = _mm256_mul_epi32(te, q);
  to = _mm256_mul_epi32(to, q);
  const __m256i re = _mm256_srli_epi64(_mm256_sub_epi64(pe, te), 32);
  const __m256i ro = _mm256_sub_epi64(po, to);
  return _mm256_blend_epi32(re, ro, 0xaa);
}

// Montgomery product of two vectors of coefficients.
inline __m256i montMul(__m256i a, __m256i b) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(kQinv);
  const __m256i pe = _mm256_mul_epi32(a, b);
  const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  __m256i te = _mm256_mul_epi32(pe, qinv);
  __m256i to = _mm256_mul_epi32(po, qinv);
  te = _mm256_mul_epi32(te, q);
  to = _mm256_mul_epi32(to, q);
  const __m256i re = _mm256_srli_epi64(_mm256_sub_epi64(pe, te), 32);
  const __m256i ro = _mm256_sub_epi64(po, to);
  return _mm256_blend_epi32(re, ro, 0xaa);
}

inline void transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

inline void fwdButterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) {
  const __m256i t = montMulQ(hi, z, zq);
  hi = _mm256_sub_epi32(lo, t);
  lo = _mm256_add_epi32(lo, t);
}

inline void invButterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) {
  const __m256i t = lo;
  lo = _mm256_add_epi32(t, hi);
  hi = montMulQ(_mm256_sub_epi32(t, hi), z, zq);
}

// Butterflies of the three in-block layers (spans 4, 2, 1) on a transposed block b.
inline void fwdInBlock(__m256i r[8], int b) {
  {
    const __m256i z = load(kFwd4[b].z), zq = load(kFwd4[b].zq);
    for (int l = 0; l < 4; ++l) fwdButterfly(r[l], r[l + 4], z, zq);
  }
  for (int h = 0; h < 2; ++h) {
    const __m256i z = load(kFwd2[b][h].z), zq = load(kFwd2[b][h].zq);
    fwdButterfly(r[4 * h], r[4 * h + 2], z, zq);
    fwdButterfly(r[4 * h + 1], r[4 * h + 3], z, zq);
  }
  for (int h = 0; h < 4; ++h) {
    const __m256i z = load(kFwd1[b][h].z), zq = load(kFwd1[b][h].zq);
    fwdButterfly(r[2 * h], r[2 * h + 1], z, zq);
  }
}

inline void invInBlock(__m256i r[8], int b) {
  for (int h = 0; h < 4; ++h) {
    const __m256i z = load(kInv1[b][h].z), zq = load(kInv1[b][h].zq);
    invButterfly(r[2 * h], r[2 * h + 1], z, zq);
  }
  for (int h = 0; h < 2; ++h) {
    const __m256i z = load(kInv2[b][h].z), zq = load(kInv2[b][h].zq);
    invButterfly(r[4 * h], r[4 * h + 2], z, zq);
    invButterfly(r[4 * h + 1], r[4 * h + 3], z, zq);
  }
  const __m256i z = load(kInv4[b].z), zq = load(kInv4[b].zq);
  for (int l = 0; l < 4; ++l) invButterfly(r[l], r[l + 4], z, zq);
}

// One butterfly with the forward zeta of index m (or the negated one for the inverse).
inline void fwdAt(__m256i& lo, __m256i& hi, int m) {
  fwdButterfly(lo, hi, _mm256_set1_epi32(kZetas[m]), _mm256_set1_epi32(qinvTimes(kZetas[m])));
}
inline void invAt(__m256i& lo, __m256i& hi, int m) {
  invButterfly(lo, hi, _mm256_set1_epi32(-kZetas[m]), _mm256_set1_epi32(qinvTimes(-kZetas[m])));
}

}  // namespace

void DsaNttAvx2(int32_t* a) {
  for (int c = 0; c < 4; ++c) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load(a + 8 * c + 32 * i);
    for (int i = 0; i < 4; ++i) fwdAt(r[i], r[i + 4], 1);
    for (int g = 0; g < 2; ++g)
      for (int k = 0; k < 2; ++k) fwdAt(r[4 * g + k], r[4 * g + k + 2], 2 + g);
    for (int g = 0; g < 4; ++g) fwdAt(r[2 * g], r[2 * g + 1], 4 + g);
    for (int i = 0; i < 8; ++i) store(a + 8 * c + 32 * i, r[i]);
  }
  for (int b = 0; b < 4; ++b) {
    __m256i r[8];
    for (int v = 0; v < 8; ++v) r[v] = load(a + 64 * b + 8 * v);
    for (int g = 0; g < 2; ++g)
      for (int k = 0; k < 2; ++k) fwdAt(r[4 * g + k], r[4 * g + k + 2], 8 + 2 * b + g);
    for (int g = 0; g < 4; ++g) fwdAt(r[2 * g], r[2 * g + 1], 16 + 4 * b + g);
    transpose8(r);  // r[l] now holds coefficient 8v + l of the block in lane v
    fwdInBlock(r, b);
    transpose8(r);
    for (int v = 0; v < 8; ++v) store(a + 64 * b + 8 * v, r[v]);
  }
}

// The final scaling is folded into the second pass.
void DsaInvNttAvx2(int32_t* a) {
  for (int b = 0; b < 4; ++b) {
    __m256i r[8];
    for (int v = 0; v < 8; ++v) r[v] = load(a + 64 * b + 8 * v);
    transpose8(r);
    invInBlock(r, b);
    transpose8(r);
    for (int g = 0; g < 4; ++g) invAt(r[2 * g], r[2 * g + 1], 31 - (4 * b + g));
    for (int g = 0; g < 2; ++g)
      for (int k = 0; k < 2; ++k) invAt(r[4 * g + k], r[4 * g + k + 2], 15 - (2 * b + g));
    for (int v = 0; v < 8; ++v) store(a + 64 * b + 8 * v, r[v]);
  }
  const __m256i f = _mm256_set1_epi32(kInvNttScale),
                fq = _mm256_set1_epi32(qinvTimes(kInvNttScale));
  for (int c = 0; c < 4; ++c) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load(a + 8 * c + 32 * i);
    for (int g = 0; g < 4; ++g) invAt(r[2 * g], r[2 * g + 1], 7 - g);
    for (int g = 0; g < 2; ++g)
      for (int k = 0; k < 2; ++k) invAt(r[4 * g + k], r[4 * g + k + 2], 3 - g);
    for (int i = 0; i < 4; ++i) invAt(r[i], r[i + 4], 1);
    for (int i = 0; i < 8; ++i) store(a + 8 * c + 32 * i, montMulQ(r[i], f, fq));
  }
}

#define FG_PQ_KERNEL(name) name##Avx2
#include "crypt/pq/mldsa_loops.inc"
#undef FG_PQ_KERNEL

namespace {

// For each 8-bit mask of accepted candidates, the lane indices that move the accepted 32-bit
// lanes to the front, in order, packed one per byte.
constexpr auto kCompact32 = [] {
  std::array<uint64_t, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if ((m >> i) & 1) t[m] |= static_cast<uint64_t>(i) << (8 * n++);
    }
  }
  return t;
}();

}  // namespace

// 24 bytes give 8 candidates: bytes 0-11 go to the low half of a vector and 12-23 to the high
// half, a shuffle spreads each candidate's three bytes over a 32-bit lane, a mask leaves the 23
// bits, and the accepted lanes are compacted through the table above.
int DsaRejUniformAvx2(int32_t* f, int count, const uint8_t* buf, size_t len) {
  const __m256i gather = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i mask = _mm256_set1_epi32(0x7fffff);
  const __m256i q = _mm256_set1_epi32(kQ);
  size_t p = 0;
  while (count <= 256 - 8 && p + 24 <= len) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + p + 8));
    const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), gather), mask);
    const uint32_t m =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i idx =
        _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(kCompact32[m])));
    store(f + count, _mm256_permutevar8x32_epi32(v, idx));
    count += __builtin_popcount(m);
    p += 24;
  }
  return DsaRejUniformPortable(f, count, buf + p, len - p);
}

// Eight half-byte candidates from 4 bytes: each byte is doubled into two lanes, shifted by 0 and
// 4 and masked; the accepted lanes (below 9) become 4 - b and are compacted through the table.
// The acceptance mask indexes the table: it is what the portable code also reveals.
int DsaRejEtaAvx2(int32_t* f, int count, const uint8_t* buf, size_t len) {
  const __m256i shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i fifteen = _mm256_set1_epi32(15), nine = _mm256_set1_epi32(9);
  const __m256i eta = _mm256_set1_epi32(4);
  const __m128i twice = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1);
  size_t p = 0;
  while (count <= 256 - 8 && p + 4 <= len) {
    int32_t word;
    std::memcpy(&word, buf + p, 4);
    const __m128i bytes = _mm_shuffle_epi8(_mm_cvtsi32_si128(word), twice);
    const __m256i z =
        _mm256_and_si256(_mm256_srlv_epi32(_mm256_cvtepu8_epi32(bytes), shift), fifteen);
    uint32_t m =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(nine, z))));
    FG_PQ_PUBLIC(&m, sizeof m);
    m = ValueBarrier(m);
    const __m256i idx =
        _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(kCompact32[m])));
    store(f + count, _mm256_permutevar8x32_epi32(_mm256_sub_epi32(eta, z), idx));
    count += __builtin_popcount(m);
    p += 4;
  }
  return DsaRejEtaPortable(f, count, buf + p, len - p);
}

// Eight 20-bit values from 20 bytes: values 0-3 from bytes 0-9 in the low half, 4-7 from bytes
// 10-19 in the high half (loaded from byte 4, so that nothing past the 20 bytes is read); each
// lane gathers its three bytes, odd values are shifted down by 4.
void DsaUnpackGamma1Avx2(int32_t* f, const uint8_t* in) {
  const __m256i gather =
      _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                       6, 7, 8, -1, 8, 9, 10, -1, 11, 12, 13, -1, 13, 14, 15, -1);
  const __m256i shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i mask = _mm256_set1_epi32(0xfffff);
  const __m256i gamma1 = _mm256_set1_epi32(1 << 19);
  for (int i = 0; i < 256; i += 8, in += 20) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4));
    const __m256i x = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), gather);
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(x, shift), mask);
    store(f + i, _mm256_sub_epi32(gamma1, v));
  }
}

void DsaPointwiseAvx2(int32_t* r, const int32_t* a, const int32_t* b) {
  for (int i = 0; i < 256; i += 8) store(r + i, montMul(load(a + i), load(b + i)));
}

void DsaPointwiseAccAvx2(int32_t* r, const int32_t* a, const int32_t* b) {
  for (int i = 0; i < 256; i += 8) {
    store(r + i, _mm256_add_epi32(load(r + i), montMul(load(a + i), load(b + i))));
  }
}

void DsaMulInvNttAvx2(int32_t* r, const int32_t* a, const int32_t* b) {
  DsaPointwiseAvx2(r, a, b);
  DsaInvNttAvx2(r);
}

void DsaRowInvNttAvx2(int32_t* r, const int32_t* a, const int32_t* b) {
  DsaPointwiseAvx2(r, a, b);
  for (int j = 1; j < kL; ++j) DsaPointwiseAccAvx2(r, a + 256 * j, b + 256 * j);
  const __m256i half = _mm256_set1_epi32(1 << 22), q = _mm256_set1_epi32(kQ);
  for (int i = 0; i < 256; i += 8) {  // reduce32
    const __m256i x = load(r + i);
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(x, half), 23);
    store(r + i, _mm256_sub_epi32(x, _mm256_mullo_epi32(t, q)));
  }
  DsaInvNttAvx2(r);
}

}  // namespace ferroglyph::pq::detail

#pragma GCC pop_options

// The transforms and products again for AVX-512: sixteen coefficients to a vector, so the whole
// polynomial (16 vectors) stays in registers for all eight layers. Spans of 16 and more pair
// whole vectors; for the spans 8, 4, 2 and 1 each pair of vectors (a block of 32 coefficients)
// is rearranged by two-source permutes so that every butterfly pairs lane l of one vector with
// lane l of the other, with a vector of per-lane zetas. Same arithmetic, same results.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")
// GCC 12's AVX-512 intrinsics pass _mm512_undefined_epi32() (a self-initialised variable) to the
// masked builtins, which its own flow analysis then reports as uninitialised: a false positive
// in the compiler's headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ferroglyph::pq::detail {

namespace {

// Which coefficient of a 32-coefficient block each lane holds, for the butterflies of span s:
// lo holds the coefficients whose bit s is clear, in order, and hi their partners (+ s).
// Span 16 is the natural order: lo = coefficients 0-15, hi = 16-31.
struct Layout {
  int lo[16], hi[16];
};

constexpr Layout layoutFor(int s) {
  Layout l{};
  int n = 0;
  for (int c = 0; c < 32; ++c) {
    if ((c & s) == 0) {
      l.lo[n] = c;
      l.hi[n] = c + s;
      ++n;
    }
  }
  return l;
}

// Indices for _mm512_permutex2var_epi32 taking (lo, hi) in layout `from` to layout `to`.
struct Move {
  alignas(64) int32_t lo[16];
  alignas(64) int32_t hi[16];
};

constexpr int sourceOf(const Layout& from, int c) {
  for (int l = 0; l < 16; ++l) {
    if (from.lo[l] == c) return l;
    if (from.hi[l] == c) return 16 + l;
  }
  return -1;
}

constexpr Move moveBetween(int fromSpan, int toSpan) {
  const Layout from = layoutFor(fromSpan), to = layoutFor(toSpan);
  Move m{};
  for (int l = 0; l < 16; ++l) {
    m.lo[l] = sourceOf(from, to.lo[l]);
    m.hi[l] = sourceOf(from, to.hi[l]);
  }
  return m;
}

// The moves of the forward in-block layers (16 -> 8 -> 4 -> 2 -> 1 -> 16), and of the inverse
// (16 -> 1 -> 2 -> 4 -> 8 -> 16).
constexpr Move kTo8 = moveBetween(16, 8), kTo4 = moveBetween(8, 4), kTo2 = moveBetween(4, 2),
               kTo1 = moveBetween(2, 1), kFrom1 = moveBetween(1, 16),
               kFrom16To1 = moveBetween(16, 1), kUp2 = moveBetween(1, 2), kUp4 = moveBetween(2, 4),
               kUp8 = moveBetween(4, 8), kFrom8 = moveBetween(8, 16);

// Per-lane zetas (and zeta q^-1) of the in-block layer of span s for block b (0-7): forward
// zeta index 128/s + c/(2s), inverse index 256/s - 1 - c/(2s) (negated), c the global index.
struct Zeta16 {
  alignas(64) int32_t z[16];
  alignas(64) int32_t zq[16];
};

constexpr Zeta16 blockZetas(int b, int s, bool inverse) {
  const Layout l = layoutFor(s);
  Zeta16 t{};
  for (int i = 0; i < 16; ++i) {
    const int c = 32 * b + l.lo[i];
    const int32_t z = inverse ? -kZetas[256 / s - 1 - c / (2 * s)] : kZetas[128 / s + c / (2 * s)];
    t.z[i] = z;
    t.zq[i] = qinvTimes(z);
  }
  return t;
}

// [block][level] with levels for spans 8, 4, 2, 1.
constexpr auto kFwdBlock = [] {
  std::array<std::array<Zeta16, 4>, 8> t{};
  for (int b = 0; b < 8; ++b)
    for (int k = 0; k < 4; ++k) t[b][k] = blockZetas(b, 8 >> k, false);
  return t;
}();
constexpr auto kInvBlock = [] {
  std::array<std::array<Zeta16, 4>, 8> t{};
  for (int b = 0; b < 8; ++b)
    for (int k = 0; k < 4; ++k) t[b][k] = blockZetas(b, 1 << k, true);
  return t;
}();

inline __m512i load16(const int32_t* p) { return _mm512_loadu_si512(p); }
inline void store16(int32_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Montgomery product of a and b where bq = b * q^-1 mod 2^32 lane by lane.
inline __m512i montMulQ16(__m512i a, __m512i b, __m512i bq) {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i aOdd = _mm512_srli_epi64(a, 32);
  const __m512i pe = _mm512_mul_epi32(a, b);
  const __m512i po = _mm512_mul_epi32(aOdd, _mm512_srli_epi64(b, 32));
  const __m512i t = _mm512_mullo_epi32(a, bq);
  const __m512i te = _mm512_mul_epi32(t, q);
  const __m512i to = _mm512_mul_epi32(_mm512_srli_epi64(t, 32), q);
  const __m512i re = _mm512_srli_epi64(_mm512_sub_epi64(pe, te), 32);
  return _mm512_mask_blend_epi32(0xaaaa, re, _mm512_sub_epi64(po, to));
}

inline __m512i montMul16(__m512i a, __m512i b) {
  const __m512i q = _mm512_set1_epi32(kQ), qinv = _mm512_set1_epi32(kQinv);
  const __m512i pe = _mm512_mul_epi32(a, b);
  const __m512i po = _mm512_mul_epi32(_mm512_srli_epi64(a, 32), _mm512_srli_epi64(b, 32));
  const __m512i te = _mm512_mul_epi32(_mm512_mul_epi32(pe, qinv), q);
  const __m512i to = _mm512_mul_epi32(_mm512_mul_epi32(po, qinv), q);
  const __m512i re = _mm512_srli_epi64(_mm512_sub_epi64(pe, te), 32);
  return _mm512_mask_blend_epi32(0xaaaa, re, _mm512_sub_epi64(po, to));
}

inline void fwd16(__m512i& lo, __m512i& hi, __m512i z, __m512i zq) {
  const __m512i t = montMulQ16(hi, z, zq);
  hi = _mm512_sub_epi32(lo, t);
  lo = _mm512_add_epi32(lo, t);
}

inline void inv16(__m512i& lo, __m512i& hi, __m512i z, __m512i zq) {
  const __m512i t = lo;
  lo = _mm512_add_epi32(t, hi);
  hi = montMulQ16(_mm512_sub_epi32(t, hi), z, zq);
}

inline void fwdAt16(__m512i& lo, __m512i& hi, int m) {
  fwd16(lo, hi, _mm512_set1_epi32(kZetas[m]), _mm512_set1_epi32(qinvTimes(kZetas[m])));
}

inline void invAt16(__m512i& lo, __m512i& hi, int m) {
  inv16(lo, hi, _mm512_set1_epi32(-kZetas[m]), _mm512_set1_epi32(qinvTimes(-kZetas[m])));
}

inline void move(__m512i& lo, __m512i& hi, const Move& m) {
  const __m512i a = lo, b = hi;
  lo = _mm512_permutex2var_epi32(a, _mm512_load_si512(m.lo), b);
  hi = _mm512_permutex2var_epi32(a, _mm512_load_si512(m.hi), b);
}

inline void butterflies(__m512i& lo, __m512i& hi, const Zeta16& z, bool inverse) {
  const __m512i zv = _mm512_load_si512(z.z), zq = _mm512_load_si512(z.zq);
  if (inverse) {
    inv16(lo, hi, zv, zq);
  } else {
    fwd16(lo, hi, zv, zq);
  }
}

}  // namespace

#define FG_PQ_KERNEL(name) name##Avx512
#include "crypt/pq/mldsa_loops.inc"
#undef FG_PQ_KERNEL

void DsaNttAvx512(int32_t* a) {
  __m512i r[16];
  for (int v = 0; v < 16; ++v) r[v] = load16(a + 16 * v);
  // Spans 128, 64, 32 and 16: vector v pairs with v + 8, 4, 2, 1 (in vectors); zeta index
  // 128/span + group.
  for (int sv = 8, first = 1; sv >= 1; sv >>= 1, first <<= 1) {
    for (int v = 0; v < 16; ++v) {
      if (v & sv) continue;
      fwdAt16(r[v], r[v + sv], first + v / (2 * sv));
    }
  }
  for (int b = 0; b < 8; ++b) {
    __m512i& lo = r[2 * b];
    __m512i& hi = r[2 * b + 1];
    move(lo, hi, kTo8);
    butterflies(lo, hi, kFwdBlock[b][0], false);
    move(lo, hi, kTo4);
    butterflies(lo, hi, kFwdBlock[b][1], false);
    move(lo, hi, kTo2);
    butterflies(lo, hi, kFwdBlock[b][2], false);
    move(lo, hi, kTo1);
    butterflies(lo, hi, kFwdBlock[b][3], false);
    move(lo, hi, kFrom1);
  }
  for (int v = 0; v < 16; ++v) store16(a + 16 * v, r[v]);
}

namespace {

// The inverse transform of a polynomial held in r, results in a (scaled as the portable code).
inline void invTransform16(__m512i r[16], int32_t* a) {
  for (int b = 0; b < 8; ++b) {
    __m512i& lo = r[2 * b];
    __m512i& hi = r[2 * b + 1];
    move(lo, hi, kFrom16To1);
    butterflies(lo, hi, kInvBlock[b][0], true);
    move(lo, hi, kUp2);
    butterflies(lo, hi, kInvBlock[b][1], true);
    move(lo, hi, kUp4);
    butterflies(lo, hi, kInvBlock[b][2], true);
    move(lo, hi, kUp8);
    butterflies(lo, hi, kInvBlock[b][3], true);
    move(lo, hi, kFrom8);
  }
  // Spans 16, 32, 64 and 128: zeta index 256/span - 1 - group.
  for (int sv = 1, top = 15; sv <= 8; sv <<= 1, top = (top - 1) / 2) {
    for (int v = 0; v < 16; ++v) {
      if (v & sv) continue;
      invAt16(r[v], r[v + sv], top - v / (2 * sv));
    }
  }
  const __m512i f = _mm512_set1_epi32(kInvNttScale),
                fq = _mm512_set1_epi32(qinvTimes(kInvNttScale));
  for (int v = 0; v < 16; ++v) store16(a + 16 * v, montMulQ16(r[v], f, fq));
}

}  // namespace

void DsaInvNttAvx512(int32_t* a) {
  __m512i r[16];
  for (int v = 0; v < 16; ++v) r[v] = load16(a + 16 * v);
  invTransform16(r, a);
}

// The product goes straight into the registers of the transform.
void DsaMulInvNttAvx512(int32_t* r, const int32_t* a, const int32_t* b) {
  __m512i v[16];
  for (int i = 0; i < 16; ++i) v[i] = montMul16(load16(a + 16 * i), load16(b + 16 * i));
  invTransform16(v, r);
}

// One row of the matrix product: the five products summed in registers, reduced as reduce32
// does, and transformed back.
void DsaRowInvNttAvx512(int32_t* r, const int32_t* a, const int32_t* b) {
  const __m512i half = _mm512_set1_epi32(1 << 22), q = _mm512_set1_epi32(kQ);
  __m512i v[16];
  for (int i = 0; i < 16; ++i) {
    __m512i acc = montMul16(load16(a + 16 * i), load16(b + 16 * i));
    for (int j = 1; j < kL; ++j) {
      acc = _mm512_add_epi32(acc,
                             montMul16(load16(a + 256 * j + 16 * i), load16(b + 256 * j + 16 * i)));
    }
    const __m512i t = _mm512_srai_epi32(_mm512_add_epi32(acc, half), 23);
    v[i] = _mm512_sub_epi32(acc, _mm512_mullo_epi32(t, q));
  }
  invTransform16(v, r);
}

void DsaPointwiseAvx512(int32_t* r, const int32_t* a, const int32_t* b) {
  for (int i = 0; i < 256; i += 16) store16(r + i, montMul16(load16(a + i), load16(b + i)));
}

void DsaPointwiseAccAvx512(int32_t* r, const int32_t* a, const int32_t* b) {
  for (int i = 0; i < 256; i += 16) {
    store16(r + i, _mm512_add_epi32(load16(r + i), montMul16(load16(a + i), load16(b + i))));
  }
}

}  // namespace ferroglyph::pq::detail

#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif
