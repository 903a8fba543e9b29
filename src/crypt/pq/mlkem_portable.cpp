// The portable ML-KEM polynomial kernels: plain C++ on 256 int16 coefficients, the definition
// the AVX2 twins in mlkem_avx2.cpp match exactly. mlkem.cpp picks one build at run time.
#include <cstddef>
#include <cstdint>

#include "crypt/pq/ct.h"
#include "crypt/pq/mlkem_kernels.h"
#include "crypt/pq/mlkem_params.h"

namespace ferroglyph::pq::detail {

using namespace kem;

// No reduction happens between layers: each Montgomery product stays below q in size, so seven
// layers add less than 7q = 23303, and inputs up to 9464 in size fit int16 throughout.
void KemNttPortable(int16_t* r) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t z = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = FqMul(z, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
  for (int i = 0; i < kN; ++i) r[i] = Barrett(r[i]);
}

void KemInvNttPortable(int16_t* r) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // Zetas taken backwards, with low subtracted from high, act as inverses: 17^128 = -1, so the
      // first block's 17^127 equals -17^-1 and undoes the forward 17^1.
      const int16_t z = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = r[j];
        // Without this reduction the sums could double in each layer and overflow int16.
        r[j] = Barrett(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = FqMul(z, static_cast<int16_t>(r[j + len] - t));
      }
    }
  }
  for (int i = 0; i < kN; ++i) r[i] = FqMul(r[i], kInvNttScale);
}

void KemBaseMulAccPortable(int16_t* r, const int16_t* a, const int16_t* b) {
  for (int i = 0; i < kN / 2; ++i) {
    const int16_t gamma = kGammas[i];
    int32_t c0 = 0, c1 = 0;
    for (int v = 0; v < kK; ++v) {
      const int16_t a0 = a[v * kN + 2 * i], a1 = a[v * kN + 2 * i + 1];
      const int16_t b0 = b[v * kN + 2 * i], b1 = b[v * kN + 2 * i + 1];
      // Gamma is in Montgomery form, so its extra product leaves both terms with the same R^-1.
      // For reduced inputs, six terms below q sum to under 19974, which fits the int16 cast below.
      c0 += FqMul(FqMul(a1, b1), gamma) + FqMul(a0, b0);
      c1 += FqMul(a0, b1) + FqMul(a1, b0);
    }
    r[2 * i] = Barrett(static_cast<int16_t>(c0));
    r[2 * i + 1] = Barrett(static_cast<int16_t>(c1));
  }
}

namespace {

// Compress_d of a canonical coefficient: round(2^d x / q) mod 2^d.
template <int D>
inline uint32_t compress(int16_t x) {
  const uint32_t n = (static_cast<uint32_t>(x) << D) + kQ / 2;
  // Adding q/2 made the floor a rounding, and the mask wraps the top: for D = 4, x = 3328 gives
  // 54912 / 3329 = 16, which becomes 0.
  return detail::DivFloor<kQ>(n) & ((1u << D) - 1);
}

}  // namespace

void KemCompressPortable(uint16_t* out, const int16_t* f, int d) {
  for (int i = 0; i < kN; ++i) {
    // A coefficient of -1 becomes 3328; left negative, it would turn huge in compress()'s unsigned
    // cast.
    const int16_t x = CaddQ(Barrett(f[i]));
    switch (d) {
      case 12:
        out[i] = static_cast<uint16_t>(x);
        break;
      case 10:
        out[i] = static_cast<uint16_t>(compress<10>(x));
        break;
      case 4:
        out[i] = static_cast<uint16_t>(compress<4>(x));
        break;
      default:
        out[i] = static_cast<uint16_t>(compress<1>(x));
        break;
    }
  }
}

void KemEncode12Portable(uint8_t* out, const int16_t* f) {
  uint16_t v[kN];
  KemCompressPortable(v, f, 12);
  for (int i = 0; i < kN / 2; ++i) {
    // Values 0xabc and 0x123 make 0x123abc, stored as bc 3a 12.
    const uint32_t pair = v[2 * i] | (uint32_t{v[2 * i + 1]} << 12);
    out[3 * i] = static_cast<uint8_t>(pair);
    out[3 * i + 1] = static_cast<uint8_t>(pair >> 8);
    out[3 * i + 2] = static_cast<uint8_t>(pair >> 16);
  }
  Wipe(v, sizeof v);
}

// The stream comes from the public seed rho, so rejecting here reveals nothing secret.
int KemRejUniformPortable(int16_t* f, int count, const uint8_t* buf, size_t len) {
  for (size_t p = 0; p + 3 <= len && count < kN; p += 3) {
    const uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
    f[count] = static_cast<int16_t>(d1);  // kept only when below q
    // The sign bit decides without a branch: 3328 advances count, while 3329 does not and its slot
    // is overwritten or left beyond count.
    count += (d1 - kQ) >> 31 & 1;
    // d1 may just have filled f[255], leaving no room for d2.
    if (count < kN) {
      f[count] = static_cast<int16_t>(d2);
      count += (d2 - kQ) >> 31 & 1;
    }
  }
  return count;
}

}  // namespace ferroglyph::pq::detail
