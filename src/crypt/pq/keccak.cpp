/*
 * Runs the Keccak sponge behind SHA-3 and SHAKE. Input is XORed into the state at pos_, a full
 * block triggers the permutation, and the first Squeeze pads and switches to output, where pos_
 * counts bytes read instead.
 */
#include "crypt/pq/keccak.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "base/secure.h"
#include "crypt/pq/ct.h"
#include "crypt/pq/keccak_rounds.h"
#include "crypt/pq/keccak_x4.h"

namespace ferroglyph::pq {

namespace detail {
// Names the included kernel KeccakF1600Portable, the fallback called below.
#define FG_PQ_KERNEL(name) name##Portable
#include "crypt/pq/keccak_f1600.inc"
#undef FG_PQ_KERNEL
#ifdef FG_PQ_KECCAK_AVX2
void KeccakF1600Bmi2(uint64_t state[25]);  // keccak_x4_avx2.cpp
#endif
}  // namespace detail

void KeccakF1600(uint64_t state[25]) {
#ifdef FG_PQ_KECCAK_AVX2
  // The same rounds built with BMI1/BMI2 (and-not, three-operand rotates): fewer moves.
  if (detail::HaveBmi2()) {
    detail::KeccakF1600Bmi2(state);
    return;
  }
#endif
  detail::KeccakF1600Portable(state);
}

KeccakSponge::KeccakSponge(size_t rate, uint8_t domain)
    : s_{}, rate_(rate), pos_(0), domain_(domain), squeezing_(false) {
  assert(rate > 0 && rate < 200 && rate % 8 == 0);
}

KeccakSponge::~KeccakSponge() { Wipe(s_, sizeof s_); }

// Rate and domain stay, so the object serves the same function again.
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
    s_[pos_ / 8] ^= detail::LoadLe64(p);
    p += 8, n -= 8, pos_ += 8;
    if (pos_ == rate_) {
      KeccakF1600(s_);
      pos_ = 0;
    }
  }
  // Fewer than 8 bytes remain and pos_ is at a lane boundary, so this cannot fill the block: the
  // rate is a multiple of 8.
  for (; n > 0; ++p, --n, ++pos_) s_[pos_ / 8] ^= uint64_t{*p} << (8 * (pos_ % 8));
}

// Absorb never leaves a full block, so there is room for the padding. If only the last byte is
// free, both XORs land in it: 0x06 and 0x80 make 0x86.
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
    // Permutes only when more output is wanted. At rate 168, a 200-byte read takes 21 lanes,
    // permutes, then takes 4.
    if (pos_ == rate_) {
      KeccakF1600(s_);
      pos_ = 0;
    }
    if (pos_ % 8 == 0 && n >= 8) {
      size_t lanes = std::min(n, rate_ - pos_) / 8;
      for (size_t i = 0; i < lanes; ++i) detail::StoreLe64(p + 8 * i, s_[pos_ / 8 + i]);
      p += 8 * lanes, n -= 8 * lanes, pos_ += 8 * lanes;
      continue;
    }
    *p++ = static_cast<uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    --n, ++pos_;
  }
}

// A second call would return the next bytes of the stream, not the digest again.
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
