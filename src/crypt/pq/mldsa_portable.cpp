// The portable ML-DSA polynomial kernels: plain C++ on 256 int32 coefficients, the definition
// the AVX2 and AVX-512 twins in mldsa_avx2.cpp match exactly. mldsa.cpp picks one build at run
// time.
#include <cstddef>
#include <cstdint>

#include "crypt/pq/ct.h"
#include "crypt/pq/mldsa_kernels.h"
#include "crypt/pq/mldsa_params.h"

namespace ferroglyph::pq::detail {

using namespace dsa;

void DsaNttPortable(int32_t* w) {
  int m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = MontMul(z, w[j + len]);
        w[j + len] = w[j] - t;
        w[j] = w[j] + t;
      }
    }
  }
}

void DsaInvNttPortable(int32_t* w) {
  int m = 256;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t z = -kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = w[j];
        w[j] = t + w[j + len];
        w[j + len] = MontMul(z, t - w[j + len]);
      }
    }
  }
  for (int i = 0; i < kN; ++i) w[i] = MontMul(w[i], kInvNttScale);
}

// The stream comes from the public seed rho, so rejecting here reveals nothing secret.
int DsaRejUniformPortable(int32_t* f, int count, const uint8_t* buf, size_t len) {
  for (size_t p = 0; p + 3 <= len && count < kN; p += 3) {
    const uint32_t t = buf[p] | (uint32_t{buf[p + 1]} << 8) | ((uint32_t{buf[p + 2]} & 0x7f) << 16);
    f[count] = static_cast<int32_t>(t);  // kept only when below q
    count += static_cast<int>((t - static_cast<uint32_t>(kQ)) >> 31);
  }
  return count;
}

// The stream comes from the secret seed rho'. Acceptance is a mask and the write position
// advances by it, so the values decide nothing; only which candidates were rejected shows (in
// the running time and the write positions), which is marked as public for the check.
int DsaRejEtaPortable(int32_t* f, int count, const uint8_t* buf, size_t len) {
  for (size_t p = 0; p < len && count < kN; ++p) {
    const uint32_t b[2] = {buf[p] & 0x0fu, static_cast<uint32_t>(buf[p]) >> 4};
    for (uint32_t z : b) {
      if (count >= kN) break;
      uint32_t ok = (z - 9u) >> 31;  // 1 when z < 9
      FG_PQ_PUBLIC(&ok, sizeof ok);
      f[count] = kEta - static_cast<int32_t>(z);
      count += static_cast<int>(detail::ValueBarrier(ok));
    }
  }
  return count;
}

void DsaUnpackGamma1Portable(int32_t* f, const uint8_t* in) {
  for (int i = 0; i < kN; i += 2, in += 5) {
    const uint32_t lo = in[0] | (uint32_t{in[1]} << 8) | ((uint32_t{in[2]} & 0x0f) << 16);
    const uint32_t hi = (uint32_t{in[2]} >> 4) | (uint32_t{in[3]} << 4) | (uint32_t{in[4]} << 12);
    f[i] = (1 << 19) - static_cast<int32_t>(lo);
    f[i + 1] = (1 << 19) - static_cast<int32_t>(hi);
  }
}

void DsaPointwisePortable(int32_t* r, const int32_t* a, const int32_t* b) {
  for (int i = 0; i < kN; ++i) r[i] = MontMul(a[i], b[i]);
}

void DsaMulInvNttPortable(int32_t* r, const int32_t* a, const int32_t* b) {
  DsaPointwisePortable(r, a, b);
  DsaInvNttPortable(r);
}

void DsaPointwiseAccPortable(int32_t* r, const int32_t* a, const int32_t* b) {
  for (int i = 0; i < kN; ++i) r[i] += MontMul(a[i], b[i]);
}

void DsaRowInvNttPortable(int32_t* r, const int32_t* a, const int32_t* b) {
  DsaPointwisePortable(r, a, b);
  for (int j = 1; j < kL; ++j) DsaPointwiseAccPortable(r, a + kN * j, b + kN * j);
  for (int i = 0; i < kN; ++i) r[i] = Reduce32(r[i]);
  DsaInvNttPortable(r);
}

#define FG_PQ_KERNEL(name) name##Portable
#include "crypt/pq/mldsa_loops.inc"
#undef FG_PQ_KERNEL

}  // namespace ferroglyph::pq::detail
