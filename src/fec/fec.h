// Forward error correction of the video channel: a byte string is cut into blocks of frames,
// protected across the frames of a block (inter-frame Reed–Solomon) and inside each frame
// (intra-frame Reed–Solomon plus a CRC-32), and every frame carries a triple 13-byte header
// so that it can be placed on its own.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "fec/reed_solomon.h"

namespace ferroglyph::fec {

// Bytes at the start of every frame: three identical 13-byte header copies.
inline constexpr int64_t kHeaderSize = 39;
// Bytes of one header copy.
inline constexpr int64_t kHeaderCopySize = 13;
// The format version written in every header copy.
inline constexpr uint8_t kHeaderVersion = 1;
// Shards of one Reed–Solomon codeword over GF(2^8) can number at most this many.
inline constexpr int64_t kMaxShards = 256;

inline const Error ErrInvalidLayout = Error::Kind("fec: invalid layout");
inline const Error ErrNoReadableFrames = Error::Kind("fec: no readable frames");
inline const Error ErrTooManyFramesLost = Error::Kind("fec: too many frames lost to reconstruct");

// How the bytes of a frame are divided, and how many frames make a block.
struct Layout {
  int64_t FrameBytes = 0;   // bytes carried by one frame picture
  int64_t IntraData = 0;    // data shards inside a frame
  int64_t IntraParity = 0;  // parity shards inside a frame
  int64_t InterData = 0;    // data frames per block
  int64_t InterParity = 0;  // parity frames per block

  // Bytes of one intra shard: (FrameBytes - 39) / (IntraData + IntraParity), or 0 when the
  // shard count is not positive.
  int64_t IntraShardSize() const;
  // 39 + (IntraData + IntraParity) * IntraShardSize.
  int64_t UsedFrameBytes() const;
  // The inter shard carried by one frame: IntraData * IntraShardSize - 4 (the CRC-32).
  int64_t ShardSize() const;
  // Bytes of the string carried by one block: InterData * ShardSize.
  int64_t BlockPayload() const;
  // InterData + InterParity.
  int64_t FramesPerBlock() const;
  // Frames needed for n bytes; an empty string still takes one block. 0 when BlockPayload
  // is not positive.
  int64_t FrameCount(int64_t n) const;
  // FrameBytes * FramesPerBlock / BlockPayload - 1, or 0 when BlockPayload is not positive.
  double Overhead() const;
  // Checks the shard counts and sizes; every failure wraps ErrInvalidLayout.
  Status Validate() const;

  bool operator==(const Layout&) const = default;
};

// Chooses the intra shard size and count for a frame of frameBytes bytes (the smallest shard
// size that uses the most of the bytes after the header, at most 256 shards) and splits the
// shards into data and parity by ratio.
Result<Layout> NewLayout(int64_t frameBytes, int64_t interData, int64_t interParity,
                         double ratio);

// One encoded frame: exactly FrameBytes bytes.
struct Frame {
  int64_t Block = 0;  // block number from 0
  int64_t Shard = 0;  // 0 .. InterData-1 for data frames, then the parity frames
  ferroglyph::Bytes Bytes;
};

// Protects data with both Reed–Solomon layers and returns every frame of every block in
// order: block 0's data frames, block 0's parity frames, block 1's data frames, ...
Result<std::vector<Frame>> Encode(ByteView data, const Layout& layout);

// Encodes a string of a known length a few blocks at a time, so that a caller reading the
// string from a file holds only the blocks at hand and their frames. Every frame is the one
// Encode would give for the whole string.
class Encoder {
 public:
  // The layout's or the length's error (the length must fit the 32-bit length field), or
  // the coders' own.
  static Result<Encoder> New(const Layout& layout, int64_t length);

  // Blocks of the string: at least one, also for an empty string.
  int64_t Blocks() const;
  // The frames of blocks first to first + count - 1, in order. data holds the string's bytes
  // of those blocks: from first * BlockPayload, cut at the string's end.
  Result<std::vector<Frame>> EncodeBlocks(int64_t first, int64_t count, ByteView data) const;

 private:
  Encoder(const Layout& layout, int64_t length, ReedSolomon inter, ReedSolomon intra);
  Layout layout_;
  int64_t length_ = 0;
  ReedSolomon inter_;
  ReedSolomon intra_;
};

// One reading of one picture.
struct ReadFrame {
  ferroglyph::Bytes Bytes;         // normally FrameBytes long
  std::vector<double> Confidence;  // one value in [0, 1] per byte of Bytes
  bool Speculative = false;        // a reading of an alternative data area
};

// What the decoder had to do with the readings.
struct Stats {
  int64_t Accepted = 0;      // readings that placed a new (block, shard) pair
  int64_t NoHeader = 0;      // straight readings with no readable header
  int64_t Corrupt = 0;       // straight readings whose intra repair and CRC check failed
  int64_t Inconsistent = 0;  // shard out of range, another length, or a header not its own
  int64_t Rescued = 0;       // speculative readings that placed a new pair

  // Pictures lost: NoHeader + Corrupt + Inconsistent - Rescued.
  int64_t Lost() const { return NoHeader + Corrupt + Inconsistent - Rescued; }

  bool operator==(const Stats&) const = default;
};

// The restored string (or the error) and the counters, which are filled either way.
struct DecodeResult {
  Result<ferroglyph::Bytes> Data;
  fec::Stats Counters;
};

// Restores the string protected by Encode from readings in any order, with gaps, duplicates
// and damage.
DecodeResult DecodeStats(const std::vector<ReadFrame>& frames, const Layout& layout);

// The frame header.

// What a header copy or a frame's header says.
struct HeaderFields {
  int64_t Block = 0;
  int64_t Shard = 0;
  int64_t Length = 0;
  bool Found = false;  // the copy was valid / the frame had a readable header

  bool operator==(const HeaderFields&) const = default;
};

// Writes the three header copies at the start of frame (at least 39 bytes; a shorter buffer is
// left untouched). Block and length are truncated to 32 bits, shard to 16 bits.
void writeHeader(std::span<uint8_t> frame, int64_t block, int64_t shard, int64_t length);

// Reads a frame's header: the first valid copy, else a byte-wise majority vote of the three.
HeaderFields parseHeader(ByteView frame);

// Decodes one 13-byte header copy; Found is false unless it is exactly 13 bytes, has version 1
// and its checksum matches.
HeaderFields decodeHeaderCopy(ByteView copy);

// CRC-32 (IEEE 802.3, reflected, initial value and final complement all ones).
uint32_t crc32IEEE(ByteView data);

// What became of one reading offered to an Assembler.
enum class Placement {
  NoHeader,      // no valid header copy and no valid vote
  Corrupt,       // valid header, but neither the reading nor its repair passed the CRC
  Inconsistent,  // shard out of range, another length, or a header not its own
  Placed,        // a new (block, shard) pair
  Duplicate,     // passed its checks, but its pair was already held
};

// How a reading was made: the straight reading of a located picture, a speculative reading of
// a neighbouring area, or a fallback guess made for a picture that could not be located at all.
// Failed speculative and fallback readings are counted nowhere; a placing speculative reading
// raises Rescued, a placing fallback reading only Accepted (its picture was never counted lost).
enum class ReadingKind { Straight, Speculative, Fallback };

// Receives a restored string's bytes in order, piece by piece; an error stops the handing over.
using ByteSink = std::function<Status(ByteView bytes)>;

// Places readings one at a time, as they arrive, and keeps only what the string still needs:
// one inter shard per placed (block, shard) pair and, for pairs not placed yet, one reading
// merged from their failed straight readings (8-bit confidences), so that repeated pictures of
// one frame add up their evidence. Memory is bounded by the string's size plus a fixed budget
// for the merged readings, however many pictures are offered. DecodeStats gives the same
// result and counters for the same readings in the same order, except that a frame repaired
// by merging is placed where a lone reading would have been lost, and that the data frames of
// the last block that lie wholly past the string's end (all zeros) count as held without
// being read: a starved encoder that shows such near-identical pictures as repeats of one
// loses nothing the block needs, and that readings of one pair that disagree are let go (below).
//
// A frame's header and its body can come from different pictures: a rate-starved encoder may
// leave one picture's header rows on screen while it draws the next picture's cells, or draw a
// picture between two others from the header of the one after and the cells of the one before.
// Such a reading has a valid header that is not its own and a body that passes its own
// checksum. So a pair is placed from the readings that agree on its shard: once two readings
// under one (block, shard) carry different shards, the pair is taken as unreadable (its shard
// let go, every later reading of it refused as Inconsistent) and the inter code fills it in.
// A block is handed over only once one frame more than it needs is held, or a later block has
// been read, so that such a disagreement is seen before the block's bytes are given out. A
// reading whose header is a neighbour's and whose pair is never read otherwise cannot be told
// apart from a true one here; the container's authentication then refuses the result.
class Assembler {
 public:
  static Result<Assembler> New(const Layout& layout);

  // Offers one reading; confidence holds one value in [0, 1] per byte. With correctErrors, a
  // reading that erasures cannot repair is also searched for wrong symbols (the costlier step,
  // worth skipping for a reading that is probably of the wrong area).
  Placement Add(ByteView bytes, std::span<const double> confidence, ReadingKind kind,
                bool correctErrors = true);

  // Rebuilds the string from the pairs placed so far; the counters stay available. May be
  // called again after more readings.
  // When streaming, gives no bytes: it says whether every block was handed over, and if not
  // why (the first block short of frames, or the sink's or the coder's error).
  Result<ferroglyph::Bytes> Finish();

  // Streams the string instead of keeping it: from now on a block is rebuilt as soon as it
  // and every block before it hold enough frames, its bytes go to sink in order, and its
  // shards are let go (only which pairs it had is remembered, for the counters). Readings of
  // a block still waiting keep it as before, so the counters come out as without streaming.
  // Call before the first Add.
  void StreamTo(ByteSink sink);

  const fec::Stats& Counters() const { return stats_; }
  // Bytes held: placed inter shards plus merged readings waiting for a repair.
  int64_t HeldBytes() const;
  // Merged readings waiting for a repair.
  int64_t PendingReadings() const { return static_cast<int64_t>(pending_.size()); }

  // The budget for merged readings, in bytes; the oldest are dropped beyond it.
  static constexpr int64_t kPendingBudget = int64_t{64} << 20;

 private:
  struct Pending {
    ferroglyph::Bytes Bytes;
    std::vector<uint8_t> Confidence;  // 0..255 for 0..1
    int64_t Length = 0;
    uint64_t Order = 0;  // arrival, for dropping the oldest
  };
  struct BlockShards {
    std::vector<std::vector<uint8_t>> At;  // one slot per frame of the block; empty: missing
    int64_t Held = 0;
    // Slots filled from the declared length alone (data shards wholly past the string's end,
    // which the encoder leaves zero), not yet confirmed by a reading of their own.
    std::vector<bool> Implied;
    // The CRC-32 of each placed shard, and the pairs whose readings disagreed.
    std::vector<uint32_t> Crc;
    std::vector<bool> Ambiguous;
  };
  Assembler(const Layout& layout, ReedSolomon intra, ReedSolomon inter);
  Placement place(const HeaderFields& h, const uint8_t* shard, uint32_t crc, ReadingKind kind);
  // The block's slots, made on first use.
  BlockShards& blockAt(int64_t block);
  // Once the length is known: fills the last block's data shards that lie wholly past the
  // string's end with the zeros the encoder put there.
  void implyPadding();
  // Hands over every block from next_ on that holds enough frames, in order: with a frame to
  // spare or a later block read, or, with all, whatever can be rebuilt.
  void handOver(bool all = false);
  // Whether the pair is already held: placed in a waiting block or in one handed over.
  bool isHeld(int64_t block, int64_t shard) const;
  // Merges a failed straight reading into its pair's waiting reading and returns the shard
  // the merged reading repairs to, or nullptr.
  const uint8_t* mergePending(const HeaderFields& h, ByteView bytes,
                              std::span<const double> confidence);

  Layout layout_;
  ReedSolomon intra_;
  ReedSolomon inter_;
  fec::Stats stats_;
  int64_t length_ = -1;
  int64_t blocks_ = 0;
  std::map<int64_t, BlockShards> placed_;
  std::set<std::pair<int64_t, int64_t>> placedBeyond_;
  std::map<std::pair<int64_t, int64_t>, Pending> pending_;
  std::map<uint64_t, std::pair<int64_t, int64_t>> byAge_;  // pending pairs, oldest first
  // The latest block a reading was placed in, and the CRC-32 of a shard of zeros.
  int64_t furthest_ = -1;
  uint32_t zeroCrc_ = 0;
  int64_t shardBytes_ = 0;
  int64_t pendingBytes_ = 0;
  uint64_t arrivals_ = 0;
  ferroglyph::Bytes work_;
  std::vector<double> scratch_;
  // Streaming: the sink, the next block to hand over, the pairs each handed-over block had,
  // and the error that stopped the handing over.
  ByteSink sink_;
  int64_t next_ = 0;
  struct HandedBlock {
    std::bitset<kMaxShards> Had;      // pairs placed by readings
    std::bitset<kMaxShards> Implied;  // padding pairs held from the length, not read yet
  };
  std::vector<HandedBlock> handed_;
  std::optional<Error> streamErr_;
  ferroglyph::Bytes rebuilt_;
};

}  // namespace ferroglyph::fec
