// The decoder: readings placed by their headers, repaired inside the frame with the intra code
// used on the least confident shards, checked by CRC-32, and the missing frames of each block
// filled in with the inter code.
#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <set>

#include "fec/detail.h"

namespace ferroglyph::fec {

std::vector<int> shardsByConfidence(std::span<const double> conf, const Layout& layout) {
  const int64_t n = layout.IntraData + layout.IntraParity;
  const int64_t s = layout.IntraShardSize();
  std::vector<int> order(static_cast<size_t>(std::max<int64_t>(n, 0)));
  std::iota(order.begin(), order.end(), 0);
  if (n <= 0 || static_cast<int64_t>(conf.size()) < HeaderSize + n * s) return order;
  std::vector<double> shardConf(order.size());
  for (int64_t i = 0; i < n; ++i) {
    double c = 1;
    const double* p = conf.data() + HeaderSize + i * s;
    // Written as "less than" so that a NaN confidence counts for nothing.
    for (int64_t j = 0; j < s; ++j) {
      if (p[j] < c) c = p[j];
    }
    shardConf[i] = c;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return shardConf[a] < shardConf[b]; });
  return order;
}

std::optional<Bytes> recoverShard(const ReadFrame& frame, const ReedSolomon& intra,
                                  const Layout& layout) {
  const int64_t s = layout.IntraShardSize();
  const int64_t n = layout.IntraData + layout.IntraParity;
  const int64_t shardSize = layout.ShardSize();
  if (static_cast<int64_t>(frame.Bytes.size()) < HeaderSize + n * s) return std::nullopt;

  // The intra data area is contiguous in the reading: CRC-32, then the inter shard.
  auto checked = [&](const uint8_t* area) -> std::optional<Bytes> {
    const ByteView shard(area + 4, static_cast<size_t>(shardSize));
    if (LoadBE32(area) != crc32IEEE(shard)) return std::nullopt;
    return Bytes(shard.begin(), shard.end());
  };

  // First attempt: the reading as it is, without the intra coder.
  if (auto ok = checked(frame.Bytes.data() + HeaderSize)) return ok;

  // Second attempt: the IntraParity least trusted shards are erased and rebuilt.
  const std::vector<int> order = shardsByConfidence(frame.Confidence, layout);
  Bytes work(frame.Bytes.begin() + HeaderSize, frame.Bytes.begin() + HeaderSize + n * s);
  std::vector<uint8_t*> shards(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) shards[j] = work.data() + j * s;
  std::vector<bool> present(static_cast<size_t>(n), true);
  for (int64_t e = 0; e < layout.IntraParity; ++e) present[order[e]] = false;
  if (!intra.ReconstructData(shards, present, static_cast<size_t>(s))) return std::nullopt;
  return checked(work.data());
}

Result<Bytes> decode(const std::vector<ReadFrame>& frames, const Layout& layout, Stats& stats) {
  if (auto st = layout.Validate(); !st) return Fail(st.error());
  auto intra = ReedSolomon::New(layout.IntraData, layout.IntraParity);
  if (!intra) return Fail(Wrapf(intra.error(), "fec: intra-frame code: {}"));
  auto inter = ReedSolomon::New(layout.InterData, layout.InterParity);
  if (!inter) return Fail(Wrapf(inter.error(), "fec: inter-frame code: {}"));

  const int64_t framesPerBlock = layout.FramesPerBlock();
  const int64_t perBlock = layout.BlockPayload();
  const int64_t shardSize = layout.ShardSize();

  // Placed shards by block and shard number. Pairs of blocks beyond the declared length are
  // only remembered, not kept: they are never used.
  std::map<int64_t, std::map<int64_t, Bytes>> placed;
  std::set<std::pair<int64_t, int64_t>> placedBeyond;
  int64_t length = -1;
  int64_t blocks = 0;

  for (const ReadFrame& f : frames) {
    const HeaderFields h = parseHeader(f.Bytes);
    if (!h.Found) {
      if (!f.Speculative) ++stats.NoHeader;
      continue;
    }
    std::optional<Bytes> shard = recoverShard(f, *intra, layout);
    if (!shard) {
      if (!f.Speculative) ++stats.Corrupt;
      continue;
    }
    if (h.Shard >= framesPerBlock) {
      if (!f.Speculative) ++stats.Inconsistent;
      continue;
    }
    if (length >= 0 && h.Length != length) {
      ++stats.Inconsistent;
      continue;
    }
    if (length < 0) {
      length = h.Length;
      blocks = length == 0 ? 1 : (length - 1) / perBlock + 1;
    }
    bool isNew;
    if (h.Block < blocks) {
      isNew = placed[h.Block].try_emplace(h.Shard, std::move(*shard)).second;
    } else {
      isNew = placedBeyond.emplace(h.Block, h.Shard).second;
    }
    if (isNew) {
      ++stats.Accepted;
      if (f.Speculative) ++stats.Rescued;
    }
  }
  if (length < 0) return Fail(ErrNoReadableFrames);

  // Every block must hold enough shards before anything is reconstructed or reserved, so a
  // header declaring a huge length costs no memory.
  for (int64_t b = 0; b < blocks; ++b) {
    auto it = placed.find(b);
    const int64_t held = it == placed.end() ? 0 : static_cast<int64_t>(it->second.size());
    if (held < layout.InterData) {
      return Fail(Wrapf(ErrTooManyFramesLost, "{}: block {} has {} of the {} frames it needs", b,
                        held, layout.InterData));
    }
  }

  Bytes out;
  out.reserve(static_cast<size_t>(blocks * perBlock));
  Bytes missing(static_cast<size_t>(framesPerBlock * shardSize));
  std::vector<uint8_t*> slots(static_cast<size_t>(framesPerBlock));
  std::vector<bool> present(static_cast<size_t>(framesPerBlock));
  for (int64_t b = 0; b < blocks; ++b) {
    std::map<int64_t, Bytes>& held = placed[b];
    for (int64_t k = 0; k < framesPerBlock; ++k) {
      auto it = held.find(k);
      present[k] = it != held.end();
      slots[k] = present[k] ? it->second.data() : missing.data() + k * shardSize;
    }
    if (auto st = inter->ReconstructData(slots, present, static_cast<size_t>(shardSize)); !st) {
      return Fail(Wrapf(st.error(), "fec: reconstructing block {1}: {0}", b));
    }
    for (int64_t k = 0; k < layout.InterData; ++k) {
      out.insert(out.end(), slots[k], slots[k] + shardSize);
    }
    held.clear();  // the block's shards are no longer needed
  }
  out.resize(static_cast<size_t>(length));
  return out;
}

DecodeResult DecodeStats(const std::vector<ReadFrame>& frames, const Layout& layout) {
  DecodeResult r;
  r.Data = decode(frames, layout, r.Counters);
  return r;
}

}  // namespace ferroglyph::fec
