// The encoder: blocks of inter shards with inter parity, each shard made into a frame with its
// CRC-32, intra parity and triple header.
#include <algorithm>
#include <cstring>

#include "fec/detail.h"

namespace ferroglyph::fec {

namespace {

// Offset of the inter shard inside a frame: after the header and the 4-byte CRC.
constexpr int64_t shardOffset = HeaderSize + 4;

// Completes a frame of FrameBytes zeroed bytes whose inter shard already sits at shardOffset:
// writes the CRC-32 of the shard, the intra parity and the header.
Status finishFrame(uint8_t* frame, int64_t block, int64_t index, int64_t length,
                   const ReedSolomon& intra, const Layout& layout) {
  const int64_t s = layout.IntraShardSize();
  const int64_t k = layout.IntraData;
  const int64_t m = layout.IntraParity;
  uint8_t* area = frame + HeaderSize;
  StoreBE32(area, crc32IEEE(ByteView(area + 4, static_cast<size_t>(layout.ShardSize()))));
  std::vector<const uint8_t*> data(k);
  std::vector<uint8_t*> parity(m);
  for (int64_t j = 0; j < k; ++j) data[j] = area + j * s;
  for (int64_t j = 0; j < m; ++j) parity[j] = area + (k + j) * s;
  if (auto st = intra.Encode(data, parity, static_cast<size_t>(s)); !st) {
    return Fail(Wrapf(st.error(), "fec: encoding frame {1}/{2}: {0}", block, index));
  }
  writeHeader(std::span<uint8_t>(frame, static_cast<size_t>(layout.FrameBytes)), block, index,
              length);
  return {};
}

}  // namespace

Result<Bytes> buildFrame(ByteView shard, int64_t block, int64_t index, int64_t length,
                         const ReedSolomon& intra, const Layout& layout) {
  if (static_cast<int64_t>(shard.size()) != layout.ShardSize()) {
    return Fail(Errorf("fec: encoding frame {}/{}: shard of {} bytes, expected {}", block, index,
                       shard.size(), layout.ShardSize()));
  }
  Bytes frame(static_cast<size_t>(layout.FrameBytes), 0);
  std::copy(shard.begin(), shard.end(), frame.begin() + shardOffset);
  if (auto st = finishFrame(frame.data(), block, index, length, intra, layout); !st) {
    return Fail(st.error());
  }
  return frame;
}

Result<std::vector<Frame>> Encode(ByteView data, const Layout& layout) {
  if (auto st = layout.Validate(); !st) return Fail(st.error());
  if (data.size() >= (uint64_t{1} << 32)) {
    return Fail(Wrapf(ErrInvalidLayout, "{}: payload of {} bytes does not fit the 32-bit length field",
                      data.size()));
  }
  auto inter = ReedSolomon::New(layout.InterData, layout.InterParity);
  if (!inter) return Fail(Wrapf(inter.error(), "fec: inter-frame code: {}"));
  auto intra = ReedSolomon::New(layout.IntraData, layout.IntraParity);
  if (!intra) return Fail(Wrapf(intra.error(), "fec: intra-frame code: {}"));

  const int64_t length = static_cast<int64_t>(data.size());
  const int64_t shardSize = layout.ShardSize();
  const int64_t perBlock = layout.BlockPayload();
  const int64_t framesPerBlock = layout.FramesPerBlock();
  const int64_t blocks = length == 0 ? 1 : (length - 1) / perBlock + 1;

  std::vector<Frame> frames;
  frames.reserve(static_cast<size_t>(blocks * framesPerBlock));
  std::vector<const uint8_t*> dataShards(layout.InterData);
  std::vector<uint8_t*> parityShards(layout.InterParity);
  for (int64_t b = 0; b < blocks; ++b) {
    // The inter shards are laid straight into their frames, where the CRC and intra parity
    // will surround them.
    const size_t first = frames.size();
    for (int64_t k = 0; k < framesPerBlock; ++k) {
      frames.push_back(Frame{b, k, Bytes(static_cast<size_t>(layout.FrameBytes), 0)});
    }
    for (int64_t k = 0; k < layout.InterData; ++k) {
      const int64_t o = b * perBlock + k * shardSize;
      if (o >= length) break;
      const int64_t end = std::min(length, o + shardSize);
      std::memcpy(frames[first + k].Bytes.data() + shardOffset, data.data() + o,
                  static_cast<size_t>(end - o));
    }
    for (int64_t k = 0; k < layout.InterData; ++k) {
      dataShards[k] = frames[first + k].Bytes.data() + shardOffset;
    }
    for (int64_t p = 0; p < layout.InterParity; ++p) {
      parityShards[p] = frames[first + layout.InterData + p].Bytes.data() + shardOffset;
    }
    if (auto st = inter->Encode(dataShards, parityShards, static_cast<size_t>(shardSize)); !st) {
      return Fail(Wrapf(st.error(), "fec: encoding block {1}: {0}", b));
    }
    for (int64_t k = 0; k < framesPerBlock; ++k) {
      if (auto st = finishFrame(frames[first + k].Bytes.data(), b, k, length, *intra, layout);
          !st) {
        return Fail(st.error());
      }
    }
  }
  return frames;
}

}  // namespace ferroglyph::fec
