// The package's own steps of encoding and decoding, declared for the package's tests.
#pragma once

#include <optional>
#include <vector>

#include "fec/fec.h"
#include "fec/reed_solomon.h"

namespace ferroglyph::fec {

// Builds one frame from its inter shard (ShardSize bytes): CRC-32 and shard as the intra data
// area, intra parity, triple header, zero filler.
Result<Bytes> buildFrame(ByteView shard, int64_t block, int64_t index, int64_t length,
                         const ReedSolomon& intra, const Layout& layout);

// DecodeStats with the counters passed in.
Result<Bytes> decode(const std::vector<ReadFrame>& frames, const Layout& layout, Stats& stats);

// The frame's inter shard, repaired inside the frame when needed, or nothing when neither the
// reading as it is nor its repair passes the CRC.
std::optional<Bytes> recoverShard(const ReadFrame& frame, const ReedSolomon& intra,
                                  const Layout& layout);

// The intra shard indices, least confident first (ties by index); in index order when the
// confidences do not cover every shard.
std::vector<int> shardsByConfidence(std::span<const double> conf, const Layout& layout);

}  // namespace ferroglyph::fec
