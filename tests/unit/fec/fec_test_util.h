// Helpers shared by the fec tests: the layouts they code with, the strings they carry and the
// readings of their frames.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "fec/fec.h"

namespace ferroglyph::fec {

// The layouts NewLayout chooses for the frames of the social (263 bytes) and archive (30916
// bytes) profiles.
inline const Layout kSocial{263, 168, 56, 24, 8};
inline const Layout kArchive{30916, 72, 5, 64, 6};

// 16 intra shards of 5 bytes (12 data + 4 parity), ShardSize 56, blocks of 5 data + 3 parity
// frames carrying 280 bytes.
inline const Layout kSmall{120, 12, 4, 5, 3};

// n pseudo-random bytes, the same for the same seed.
inline Bytes pattern(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The frames of data, each read back whole with confidence 0.9 in every byte.
inline std::vector<ReadFrame> readings(ByteView data, const Layout& l) {
  auto frames = Encode(data, l);
  EXPECT_TRUE(frames);
  std::vector<ReadFrame> out;
  for (Frame& f : *frames) {
    const size_t n = f.Bytes.size();
    out.push_back(ReadFrame{std::move(f.Bytes), std::vector<double>(n, 0.9), false});
  }
  return out;
}

}  // namespace ferroglyph::fec
