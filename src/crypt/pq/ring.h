// Compile-time arithmetic modulo a scheme's q, from which mlkem_params.h and mldsa_params.h
// build their tables and constants.
#pragma once

#include <cstdint>

namespace ferroglyph::pq::detail {

// b^e mod m.
constexpr int64_t PowMod(int64_t b, int64_t e, int64_t m) {
  int64_t r = 1;
  b %= m;
  while (e > 0) {
    if (e & 1) r = r * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return r;
}

// x * 2^rBits mod q as a centred representative: x in Montgomery form for R = 2^rBits.
constexpr int64_t MontForm(int64_t x, int64_t q, int rBits) {
  int64_t v = (x % q + q) % q * (int64_t{1} << rBits) % q;
  if (v > q / 2) v -= q;
  return v;
}

// The low `bits` bits of i in reverse order.
constexpr int BitReverse(int i, int bits) {
  int r = 0;
  for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
  return r;
}

}  // namespace ferroglyph::pq::detail
