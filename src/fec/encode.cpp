// The encoder: blocks of inter shards with inter parity, each shard made into a frame with its
// CRC-32, intra parity and triple header.
#include <algorithm>
#include <cstring>

#include "fec/detail.h"

namespace ferroglyph::fec {

namespace {

// Offset of the inter shard inside a frame: after the header and the 4-byte CRC.
constexpr int64_t kShardOffset = kHeaderSize + 4;

// Intra shards at least this long are coded in place, frame by frame; shorter ones are
// gathered from many frames into long vectors first, since the code's cost per call is then
// paid once for all of them.
constexpr int64_t kInPlaceFrom = 64;
// Frames gathered per pass.
constexpr size_t kBatchFrames = 2048;

// Writes the CRC-32 of the inter shard (already at kShardOffset) and the header.
void sealFrame(uint8_t* frame, int64_t block, int64_t index, int64_t length,
               const Layout& layout) {
  uint8_t* area = frame + kHeaderSize;
  StoreBE32(area, crc32IEEE(ByteView(area + 4, static_cast<size_t>(layout.ShardSize()))));
  writeHeader(std::span<uint8_t>(frame, static_cast<size_t>(layout.FrameBytes)), block, index,
              length);
}

// Computes the intra parity of every frame from its intra data area.
Status intraParity(std::vector<Frame>& frames, const ReedSolomon& intra, const Layout& layout) {
  const int64_t s = layout.IntraShardSize();
  const int64_t k = layout.IntraData;
  const int64_t m = layout.IntraParity;
  std::vector<const uint8_t*> data(k);
  std::vector<uint8_t*> parity(m);
  if (s >= kInPlaceFrom) {
    for (Frame& f : frames) {
      uint8_t* area = f.Bytes.data() + kHeaderSize;
      for (int64_t j = 0; j < k; ++j) data[j] = area + j * s;
      for (int64_t j = 0; j < m; ++j) parity[j] = area + (k + j) * s;
      if (auto st = intra.Encode(data, parity, static_cast<size_t>(s)); !st) {
        return Fail(Wrapf(st.error(), "fec: encoding frame {1}/{2}: {0}", f.Block, f.Shard));
      }
    }
    return {};
  }
  // Vector j of a pass holds intra shard j of each frame of the pass, one after the other.
  const size_t cap = std::min(kBatchFrames, frames.size());
  const size_t us = static_cast<size_t>(s);
  Bytes in(static_cast<size_t>(k) * cap * us), out(static_cast<size_t>(m) * cap * us);
  for (size_t start = 0; start < frames.size(); start += cap) {
    const size_t count = std::min(cap, frames.size() - start);
    const size_t len = count * us;
    for (int64_t j = 0; j < k; ++j) data[j] = in.data() + j * len;
    for (int64_t j = 0; j < m; ++j) parity[j] = out.data() + j * len;
    for (size_t f = 0; f < count; ++f) {
      const uint8_t* area = frames[start + f].Bytes.data() + kHeaderSize;
      for (int64_t j = 0; j < k; ++j) {
        std::memcpy(const_cast<uint8_t*>(data[j]) + f * us, area + j * s, us);
      }
    }
    if (auto st = intra.Encode(data, parity, len); !st) {
      return Fail(Wrapf(st.error(), "fec: encoding frame {1}/{2}: {0}", frames[start].Block,
                        frames[start].Shard));
    }
    for (size_t f = 0; f < count; ++f) {
      uint8_t* area = frames[start + f].Bytes.data() + kHeaderSize;
      for (int64_t j = 0; j < m; ++j) std::memcpy(area + (k + j) * s, parity[j] + f * us, us);
    }
  }
  return {};
}

}  // namespace

Result<Bytes> buildFrame(ByteView shard, int64_t block, int64_t index, int64_t length,
                         const ReedSolomon& intra, const Layout& layout) {
  if (static_cast<int64_t>(shard.size()) != layout.ShardSize()) {
    return Fail(Errorf("fec: encoding frame {}/{}: shard of {} bytes, expected {}", block, index,
                       shard.size(), layout.ShardSize()));
  }
  std::vector<Frame> one{Frame{block, index, Bytes(static_cast<size_t>(layout.FrameBytes), 0)}};
  uint8_t* frame = one[0].Bytes.data();
  std::copy(shard.begin(), shard.end(), frame + kShardOffset);
  sealFrame(frame, block, index, length, layout);
  if (auto st = intraParity(one, intra, layout); !st) return Fail(st.error());
  return std::move(one[0].Bytes);
}

Result<Encoder> Encoder::New(const Layout& layout, int64_t length) {
  if (auto st = layout.Validate(); !st) return Fail(st.error());
  if (length < 0 || length >= (int64_t{1} << 32)) {
    return Fail(Wrapf(ErrInvalidLayout, "{}: payload of {} bytes does not fit the 32-bit length field",
                      length));
  }
  auto inter = ReedSolomon::New(layout.InterData, layout.InterParity);
  if (!inter) return Fail(Wrapf(inter.error(), "fec: inter-frame code: {}"));
  auto intra = ReedSolomon::New(layout.IntraData, layout.IntraParity);
  if (!intra) return Fail(Wrapf(intra.error(), "fec: intra-frame code: {}"));
  return Encoder(layout, length, std::move(*inter), std::move(*intra));
}

Encoder::Encoder(const Layout& layout, int64_t length, ReedSolomon inter, ReedSolomon intra)
    : layout_(layout), length_(length), inter_(std::move(inter)), intra_(std::move(intra)) {}

int64_t Encoder::Blocks() const {
  return length_ == 0 ? 1 : (length_ - 1) / layout_.BlockPayload() + 1;
}

Result<std::vector<Frame>> Encoder::EncodeBlocks(int64_t first, int64_t count,
                                                 ByteView data) const {
  const int64_t shardSize = layout_.ShardSize();
  const int64_t perBlock = layout_.BlockPayload();
  const int64_t framesPerBlock = layout_.FramesPerBlock();
  if (first < 0 || count < 0 || first + count > Blocks()) {
    return Fail(Errorf("fec: blocks {} to {} of {} asked for", first, first + count, Blocks()));
  }
  // The bytes of these blocks, cut at the string's end.
  const int64_t from = first * perBlock;
  const int64_t want = std::max<int64_t>(0, std::min(length_, (first + count) * perBlock) - from);
  if (static_cast<int64_t>(data.size()) != want) {
    return Fail(Errorf("fec: {} bytes given for blocks {} to {}, expected {}", data.size(), first,
                       first + count, want));
  }

  std::vector<Frame> frames;
  frames.reserve(static_cast<size_t>(count * framesPerBlock));
  std::vector<const uint8_t*> dataShards(layout_.InterData);
  std::vector<uint8_t*> parityShards(layout_.InterParity);
  for (int64_t b = first; b < first + count; ++b) {
    // The inter shards are laid straight into their frames, where the CRC and intra parity
    // will surround them.
    const size_t firstFrame = frames.size();
    for (int64_t k = 0; k < framesPerBlock; ++k) {
      frames.push_back(Frame{b, k, Bytes(static_cast<size_t>(layout_.FrameBytes), 0)});
    }
    for (int64_t k = 0; k < layout_.InterData; ++k) {
      const int64_t o = b * perBlock + k * shardSize;
      if (o >= length_) break;
      const int64_t end = std::min(length_, o + shardSize);
      std::memcpy(frames[firstFrame + k].Bytes.data() + kShardOffset, data.data() + (o - from),
                  static_cast<size_t>(end - o));
    }
    for (int64_t k = 0; k < layout_.InterData; ++k) {
      dataShards[k] = frames[firstFrame + k].Bytes.data() + kShardOffset;
    }
    for (int64_t p = 0; p < layout_.InterParity; ++p) {
      parityShards[p] = frames[firstFrame + layout_.InterData + p].Bytes.data() + kShardOffset;
    }
    if (auto st = inter_.Encode(dataShards, parityShards, static_cast<size_t>(shardSize)); !st) {
      return Fail(Wrapf(st.error(), "fec: encoding block {1}: {0}", b));
    }
    for (int64_t k = 0; k < framesPerBlock; ++k) {
      sealFrame(frames[firstFrame + k].Bytes.data(), b, k, length_, layout_);
    }
  }
  if (auto st = intraParity(frames, intra_, layout_); !st) return Fail(st.error());
  return frames;
}

Result<std::vector<Frame>> Encode(ByteView data, const Layout& layout) {
  if (auto st = layout.Validate(); !st) return Fail(st.error());
  if (data.size() >= (uint64_t{1} << 32)) {
    return Fail(Wrapf(ErrInvalidLayout, "{}: payload of {} bytes does not fit the 32-bit length field",
                      data.size()));
  }
  auto enc = Encoder::New(layout, static_cast<int64_t>(data.size()));
  if (!enc) return Fail(enc.error());
  return enc->EncodeBlocks(0, enc->Blocks(), data);
}

}  // namespace ferroglyph::fec
