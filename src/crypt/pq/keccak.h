// SHA-3 and SHAKE (FIPS 202) on Keccak-f[1600].
//
// Every function here is a sponge: Absorb any number of times, then read the output. For the
// extendable-output functions (SHAKE) Squeeze may be called any number of times and continues
// the stream, so a rejection sampler can keep reading for as long as it needs. The state is
// wiped when the object goes out of scope, since the inputs are often secret seeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferroglyph::pq {

// Keccak-f[1600] on 25 little-endian lanes, 24 rounds.
void KeccakF1600(uint64_t state[25]);

// A Keccak sponge with a byte rate and the domain-separation bits that begin the padding
// (0x06 for SHA-3, 0x1f for SHAKE).
class KeccakSponge {
 public:
  KeccakSponge(size_t rate, uint8_t domain);
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  // Feeds more input. Absorbing after the first Squeeze is a programming error (asserted).
  void Absorb(std::span<const uint8_t> in);
  // Reads the next out.size() bytes of output; the first call finishes the input.
  void Squeeze(std::span<uint8_t> out);
  // Back to the empty state, ready to absorb a new message.
  void Reset();

  size_t Rate() const { return rate_; }

 private:
  void finish();

  uint64_t s_[25];
  size_t rate_;
  size_t pos_;  // byte offset in the current block (absorbing or squeezing)
  uint8_t domain_;
  bool squeezing_;
};

// SHAKE-128 and SHAKE-256: extendable output.
class Shake128 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1f) {}
};

// SHA3-256 and SHA3-512: fixed output. Sum reads the digest (once; the object is then spent).
class Sha3_256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  static constexpr size_t kSize = 32;
  Sha3_256() : KeccakSponge(kRate, 0x06) {}
  std::array<uint8_t, kSize> Sum();
  static std::array<uint8_t, kSize> Hash(std::span<const uint8_t> in);
};

class Sha3_512 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 72;
  static constexpr size_t kSize = 64;
  Sha3_512() : KeccakSponge(kRate, 0x06) {}
  std::array<uint8_t, kSize> Sum();
  static std::array<uint8_t, kSize> Hash(std::span<const uint8_t> in);
};

}  // namespace ferroglyph::pq
