// The systematic Reed–Solomon erasure code over GF(2^8) (polynomial 0x11D, generator 2) used
// by both layers of the channel code. The encoding matrix is the n × k Vandermonde matrix
// V[r][c] = r^c multiplied by the inverse of its top k × k square, so the first k rows are the
// identity; every video carries parity made with exactly this matrix. The bulk arithmetic runs
// on ISA-L's table-driven kernels fed with these matrices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ferroglyph::fec {

namespace gf {
uint8_t Mul(uint8_t a, uint8_t b);
// The multiplicative inverse; a must not be 0.
uint8_t Inv(uint8_t a);
// a to the power n, with 0^0 = 1.
uint8_t Pow(uint8_t a, int n);
// The 256 products a × x for x = 0..255.
const uint8_t* MulRow(uint8_t a);
}  // namespace gf

// Inverts the n × n row-major matrix m in place; false (m unspecified) when it is singular.
bool invertMatrix(std::vector<uint8_t>& m, int n);

// The inverse of the k × k Vandermonde matrix T[r][c] = r^c (k <= 256), row-major, in O(k^2)
// operations.
std::vector<uint8_t> vandermondeInverse(int k);

class ReedSolomon {
 public:
  // A coder for dataShards data and parityShards parity shards, both positive, at most 256
  // in all.
  static Result<ReedSolomon> New(int64_t dataShards, int64_t parityShards);

  int DataShards() const { return k_; }
  int ParityShards() const { return m_; }
  int TotalShards() const { return k_ + m_; }

  // The n × k encoding matrix, row-major.
  const std::vector<uint8_t>& Matrix() const { return matrix_; }

  // Computes the parity shards from the data shards; every shard is len bytes. Fails only when
  // the shard counts do not match the code.
  Status Encode(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity,
              size_t len) const;

  // shards holds n buffers of len bytes; present[i] tells whether shards[i] holds its shard.
  // Fills in the missing data shards; present shards are only read, and missing parity shards
  // are neither read nor written.
  // Fails when fewer than k shards are present.
  Status ReconstructData(std::span<uint8_t* const> shards, const std::vector<bool>& present,
                         size_t len) const;

 private:
  ReedSolomon() = default;

  int k_ = 0;
  int m_ = 0;
  std::vector<uint8_t> matrix_;  // n × k
  std::vector<uint8_t> tables_;  // ISA-L tables of the m parity rows
};

}  // namespace ferroglyph::fec
