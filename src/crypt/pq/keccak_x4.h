// Four SHAKE instances side by side, for the matrix and noise sampling of ML-KEM and ML-DSA.
// On processors with AVX2 the four permutations run in one pass of 256-bit vectors; elsewhere
// they run one after the other. The output is the same either way.
#pragma once

#include <cstddef>
#include <cstdint>

// GCC on x86-64 builds second versions of the hot loops for AVX2, chosen at run time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define FG_PQ_KECCAK_AVX2 1
#endif

namespace ferroglyph::pq::detail {

class ShakeX4 {
 public:
  // rate: 168 for SHAKE-128, 136 for SHAKE-256.
  explicit ShakeX4(size_t rate);
  ShakeX4(const ShakeX4&) = delete;
  ShakeX4& operator=(const ShakeX4&) = delete;
  ~ShakeX4();

  // Absorbs one message per instance, all of length len, and finishes the input.
  void Absorb(const uint8_t* const in[4], size_t len);
  // Writes the next `blocks` whole blocks (blocks * rate bytes) of each instance's output.
  void SqueezeBlocks(uint8_t* const out[4], size_t blocks);

  size_t Rate() const { return rate_; }

 private:
  void permute();

  alignas(32) uint64_t s_[25][4];
  size_t rate_;
  bool fresh_;  // the first squeezed block needs no permutation (absorbing ended with one)
};

// Keccak-f[1600] on four interleaved states (s[lane][instance]).
void KeccakF1600x4(uint64_t s[25][4]);

// Whether the AVX2 paths of this package are built and the processor runs them.
bool HaveAvx2();

}  // namespace ferroglyph::pq::detail
