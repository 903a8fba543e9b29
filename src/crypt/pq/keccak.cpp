#include "crypt/pq/keccak.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "base/secure.h"
#include "crypt/pq/keccak_rounds.h"

namespace ferroglyph::pq {

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Two rounds per pass over 25 named lanes (a to e and back): the same rounds as
// keccak_rounds.h, spelt out so that the compiler keeps the lanes in registers.
void KeccakF1600(uint64_t state[25]) {
  using std::rotl;
  uint64_t a0 = state[0], a1 = state[1], a2 = state[2], a3 = state[3], a4 = state[4], a5 = state[5], a6 = state[6], a7 = state[7], a8 = state[8], a9 = state[9], a10 = state[10], a11 = state[11], a12 = state[12], a13 = state[13], a14 = state[14], a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18], a19 = state[19], a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];
  uint64_t e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20, e21, e22, e23, e24;
  uint64_t c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  for (int round = 0; round < 24; round += 2) {
    c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    d0 = c4 ^ rotl(c1, 1);
    d1 = c0 ^ rotl(c2, 1);
    d2 = c1 ^ rotl(c3, 1);
    d3 = c2 ^ rotl(c4, 1);
    d4 = c3 ^ rotl(c0, 1);
    b0 = a0 ^ d0;
    b1 = rotl(a6 ^ d1, 44);
    b2 = rotl(a12 ^ d2, 43);
    b3 = rotl(a18 ^ d3, 21);
    b4 = rotl(a24 ^ d4, 14);
    e0 = b0 ^ (~b1 & b2);
    e1 = b1 ^ (~b2 & b3);
    e2 = b2 ^ (~b3 & b4);
    e3 = b3 ^ (~b4 & b0);
    e4 = b4 ^ (~b0 & b1);
    b0 = rotl(a3 ^ d3, 28);
    b1 = rotl(a9 ^ d4, 20);
    b2 = rotl(a10 ^ d0, 3);
    b3 = rotl(a16 ^ d1, 45);
    b4 = rotl(a22 ^ d2, 61);
    e5 = b0 ^ (~b1 & b2);
    e6 = b1 ^ (~b2 & b3);
    e7 = b2 ^ (~b3 & b4);
    e8 = b3 ^ (~b4 & b0);
    e9 = b4 ^ (~b0 & b1);
    b0 = rotl(a1 ^ d1, 1);
    b1 = rotl(a7 ^ d2, 6);
    b2 = rotl(a13 ^ d3, 25);
    b3 = rotl(a19 ^ d4, 8);
    b4 = rotl(a20 ^ d0, 18);
    e10 = b0 ^ (~b1 & b2);
    e11 = b1 ^ (~b2 & b3);
    e12 = b2 ^ (~b3 & b4);
    e13 = b3 ^ (~b4 & b0);
    e14 = b4 ^ (~b0 & b1);
    b0 = rotl(a4 ^ d4, 27);
    b1 = rotl(a5 ^ d0, 36);
    b2 = rotl(a11 ^ d1, 10);
    b3 = rotl(a17 ^ d2, 15);
    b4 = rotl(a23 ^ d3, 56);
    e15 = b0 ^ (~b1 & b2);
    e16 = b1 ^ (~b2 & b3);
    e17 = b2 ^ (~b3 & b4);
    e18 = b3 ^ (~b4 & b0);
    e19 = b4 ^ (~b0 & b1);
    b0 = rotl(a2 ^ d2, 62);
    b1 = rotl(a8 ^ d3, 55);
    b2 = rotl(a14 ^ d4, 39);
    b3 = rotl(a15 ^ d0, 41);
    b4 = rotl(a21 ^ d1, 2);
    e20 = b0 ^ (~b1 & b2);
    e21 = b1 ^ (~b2 & b3);
    e22 = b2 ^ (~b3 & b4);
    e23 = b3 ^ (~b4 & b0);
    e24 = b4 ^ (~b0 & b1);
    e0 ^= detail::kKeccakRoundConstants[round];
    c0 = e0 ^ e5 ^ e10 ^ e15 ^ e20;
    c1 = e1 ^ e6 ^ e11 ^ e16 ^ e21;
    c2 = e2 ^ e7 ^ e12 ^ e17 ^ e22;
    c3 = e3 ^ e8 ^ e13 ^ e18 ^ e23;
    c4 = e4 ^ e9 ^ e14 ^ e19 ^ e24;
    d0 = c4 ^ rotl(c1, 1);
    d1 = c0 ^ rotl(c2, 1);
    d2 = c1 ^ rotl(c3, 1);
    d3 = c2 ^ rotl(c4, 1);
    d4 = c3 ^ rotl(c0, 1);
    b0 = e0 ^ d0;
    b1 = rotl(e6 ^ d1, 44);
    b2 = rotl(e12 ^ d2, 43);
    b3 = rotl(e18 ^ d3, 21);
    b4 = rotl(e24 ^ d4, 14);
    a0 = b0 ^ (~b1 & b2);
    a1 = b1 ^ (~b2 & b3);
    a2 = b2 ^ (~b3 & b4);
    a3 = b3 ^ (~b4 & b0);
    a4 = b4 ^ (~b0 & b1);
    b0 = rotl(e3 ^ d3, 28);
    b1 = rotl(e9 ^ d4, 20);
    b2 = rotl(e10 ^ d0, 3);
    b3 = rotl(e16 ^ d1, 45);
    b4 = rotl(e22 ^ d2, 61);
    a5 = b0 ^ (~b1 & b2);
    a6 = b1 ^ (~b2 & b3);
    a7 = b2 ^ (~b3 & b4);
    a8 = b3 ^ (~b4 & b0);
    a9 = b4 ^ (~b0 & b1);
    b0 = rotl(e1 ^ d1, 1);
    b1 = rotl(e7 ^ d2, 6);
    b2 = rotl(e13 ^ d3, 25);
    b3 = rotl(e19 ^ d4, 8);
    b4 = rotl(e20 ^ d0, 18);
    a10 = b0 ^ (~b1 & b2);
    a11 = b1 ^ (~b2 & b3);
    a12 = b2 ^ (~b3 & b4);
    a13 = b3 ^ (~b4 & b0);
    a14 = b4 ^ (~b0 & b1);
    b0 = rotl(e4 ^ d4, 27);
    b1 = rotl(e5 ^ d0, 36);
    b2 = rotl(e11 ^ d1, 10);
    b3 = rotl(e17 ^ d2, 15);
    b4 = rotl(e23 ^ d3, 56);
    a15 = b0 ^ (~b1 & b2);
    a16 = b1 ^ (~b2 & b3);
    a17 = b2 ^ (~b3 & b4);
    a18 = b3 ^ (~b4 & b0);
    a19 = b4 ^ (~b0 & b1);
    b0 = rotl(e2 ^ d2, 62);
    b1 = rotl(e8 ^ d3, 55);
    b2 = rotl(e14 ^ d4, 39);
    b3 = rotl(e15 ^ d0, 41);
    b4 = rotl(e21 ^ d1, 2);
    a20 = b0 ^ (~b1 & b2);
    a21 = b1 ^ (~b2 & b3);
    a22 = b2 ^ (~b3 & b4);
    a23 = b3 ^ (~b4 & b0);
    a24 = b4 ^ (~b0 & b1);
    a0 ^= detail::kKeccakRoundConstants[round + 1];
  }
  state[0] = a0;
  state[1] = a1;
  state[2] = a2;
  state[3] = a3;
  state[4] = a4;
  state[5] = a5;
  state[6] = a6;
  state[7] = a7;
  state[8] = a8;
  state[9] = a9;
  state[10] = a10;
  state[11] = a11;
  state[12] = a12;
  state[13] = a13;
  state[14] = a14;
  state[15] = a15;
  state[16] = a16;
  state[17] = a17;
  state[18] = a18;
  state[19] = a19;
  state[20] = a20;
  state[21] = a21;
  state[22] = a22;
  state[23] = a23;
  state[24] = a24;
}

KeccakSponge::KeccakSponge(size_t rate, uint8_t domain)
    : s_{}, rate_(rate), pos_(0), domain_(domain), squeezing_(false) {
  assert(rate > 0 && rate < 200 && rate % 8 == 0);
}

KeccakSponge::~KeccakSponge() { Wipe(s_, sizeof s_); }

void KeccakSponge::Reset() {
  Wipe(s_, sizeof s_);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::Absorb(std::span<const uint8_t> in) {
  assert(!squeezing_);
  const uint8_t* p = in.data();
  size_t n = in.size();
  // Finish a partial block byte by byte.
  while (n > 0 && pos_ % 8 != 0) {
    s_[pos_ / 8] ^= uint64_t{*p} << (8 * (pos_ % 8));
    ++p, --n, ++pos_;
    if (pos_ == rate_) {
      KeccakF1600(s_);
      pos_ = 0;
    }
  }
  // Whole lanes.
  while (n >= 8) {
    s_[pos_ / 8] ^= load64(p);
    p += 8, n -= 8, pos_ += 8;
    if (pos_ == rate_) {
      KeccakF1600(s_);
      pos_ = 0;
    }
  }
  for (; n > 0; ++p, --n, ++pos_) s_[pos_ / 8] ^= uint64_t{*p} << (8 * (pos_ % 8));
}

void KeccakSponge::finish() {
  s_[pos_ / 8] ^= uint64_t{domain_} << (8 * (pos_ % 8));
  s_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  KeccakF1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) finish();
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      KeccakF1600(s_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && n >= 8) {
      size_t lanes = std::min(n, rate_ - pos_) / 8;
      for (size_t i = 0; i < lanes; ++i) store64(p + 8 * i, s_[pos_ / 8 + i]);
      p += 8 * lanes, n -= 8 * lanes, pos_ += 8 * lanes;
      continue;
    }
    *p++ = static_cast<uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    --n, ++pos_;
  }
}

std::array<uint8_t, Sha3_256::kSize> Sha3_256::Sum() {
  std::array<uint8_t, kSize> d;
  Squeeze(d);
  return d;
}

std::array<uint8_t, Sha3_256::kSize> Sha3_256::Hash(std::span<const uint8_t> in) {
  Sha3_256 h;
  h.Absorb(in);
  return h.Sum();
}

std::array<uint8_t, Sha3_512::kSize> Sha3_512::Sum() {
  std::array<uint8_t, kSize> d;
  Squeeze(d);
  return d;
}

std::array<uint8_t, Sha3_512::kSize> Sha3_512::Hash(std::span<const uint8_t> in) {
  Sha3_512 h;
  h.Absorb(in);
  return h.Sum();
}

}  // namespace ferroglyph::pq
