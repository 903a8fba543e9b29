// The decoder: readings placed by their headers, repaired inside the frame with the intra code
// used on the least confident shards, checked by CRC-32, and the missing frames of each block
// filled in with the inter code.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>

#include "fec/detail.h"

namespace ferroglyph::fec {

std::vector<int> shardsByConfidence(std::span<const double> conf, const Layout& layout) {
  const int64_t n = layout.IntraData + layout.IntraParity;
  const int64_t s = layout.IntraShardSize();
  std::vector<int> order(static_cast<size_t>(std::max<int64_t>(n, 0)));
  std::iota(order.begin(), order.end(), 0);
  if (n <= 0 || static_cast<int64_t>(conf.size()) < kHeaderSize + n * s) return order;
  std::vector<double> shardConf(order.size());
  for (int64_t i = 0; i < n; ++i) {
    // Written as "less than" so that a NaN confidence counts for nothing; four running
    // minimums let the loop use vector instructions.
    const double* p = conf.data() + kHeaderSize + i * s;
    double c[4] = {1, 1, 1, 1};
    int64_t j = 0;
    for (; j + 4 <= s; j += 4) {
      for (int u = 0; u < 4; ++u) c[u] = p[j + u] < c[u] ? p[j + u] : c[u];
    }
    for (; j < s; ++j) c[0] = p[j] < c[0] ? p[j] : c[0];
    for (int u = 1; u < 4; ++u) c[0] = c[u] < c[0] ? c[u] : c[0];
    shardConf[i] = c[0];
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return shardConf[a] < shardConf[b]; });
  return order;
}

namespace {

// Errors-and-erasures decoding of the intra code. Every byte column of the intra shards is a
// Reed–Solomon codeword in evaluation form: shard r holds f(r) for a polynomial f of degree
// below k (the encoding matrix is the Vandermonde matrix of the points 0..n-1 times the
// inverse of its top square). Gao's decoder finds f from the points kept (the erased ones
// left out) with up to (kept - k) / 2 of them wrong; the CRC-32 then judges the result.
using Poly = std::vector<uint8_t>;  // coefficients, lowest power first

int degree(const Poly& p) {
  for (int i = static_cast<int>(p.size()) - 1; i >= 0; --i) {
    if (p[static_cast<size_t>(i)] != 0) return i;
  }
  return -1;
}

// q and r with a = q b + r, deg r < deg b; b must not be zero.
void divide(const Poly& a, const Poly& b, Poly& q, Poly& r) {
  const int db = degree(b);
  r = a;
  const int da = degree(r);
  q.assign(static_cast<size_t>(std::max(0, da - db + 1)), 0);
  const uint8_t lead = gf::Inv(b[static_cast<size_t>(db)]);
  for (int i = da; i >= db; --i) {
    const uint8_t c = r[static_cast<size_t>(i)];
    if (c == 0) continue;
    const uint8_t f = gf::Mul(c, lead);
    q[static_cast<size_t>(i - db)] = f;
    const uint8_t* mul = gf::MulRow(f);
    for (int j = 0; j <= db; ++j) r[static_cast<size_t>(i - db + j)] ^= mul[b[static_cast<size_t>(j)]];
  }
  r.resize(static_cast<size_t>(std::max(0, db)));
}

Poly multiply(const Poly& a, const Poly& b) {
  if (a.empty() || b.empty()) return {};
  Poly out(a.size() + b.size() - 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == 0) continue;
    const uint8_t* mul = gf::MulRow(a[i]);
    for (size_t j = 0; j < b.size(); ++j) out[i + j] ^= mul[b[j]];
  }
  return out;
}

uint8_t evaluate(const Poly& p, uint8_t x) {
  uint8_t v = 0;
  for (size_t i = p.size(); i-- > 0;) v = static_cast<uint8_t>(gf::Mul(v, x) ^ p[i]);
  return v;
}

// The decoder for one set of kept points: g0 = prod (x - a_i) and the Lagrange basis.
struct GaoDecoder {
  std::vector<uint8_t> points;
  Poly g0;
  std::vector<Poly> basis;  // basis[i](a_j) = 1 if i == j else 0

  explicit GaoDecoder(std::vector<uint8_t> kept) : points(std::move(kept)) {
    g0 = {1};
    for (const uint8_t a : points) g0 = multiply(g0, Poly{a, 1});
    basis.reserve(points.size());
    for (const uint8_t a : points) {
      // g0 / (x - a) by synthetic division, then scaled to 1 at a.
      Poly q(points.size(), 0);
      uint8_t carry = 0;
      for (size_t i = points.size(); i-- > 0;) {
        carry = static_cast<uint8_t>(g0[i + 1] ^ gf::Mul(carry, a));
        q[i] = carry;
      }
      const uint8_t scale = gf::Inv(evaluate(q, a));
      const uint8_t* mul = gf::MulRow(scale);
      for (auto& c : q) c = mul[c];
      basis.push_back(std::move(q));
    }
  }

  // The data symbols f(0) .. f(k-1) of the codeword whose kept symbols are y, or false.
  bool decode(std::span<const uint8_t> y, int k, uint8_t* data) const {
    const size_t n = points.size();
    Poly g1(n, 0);
    for (size_t i = 0; i < n; ++i) {
      if (y[i] == 0) continue;
      const uint8_t* mul = gf::MulRow(y[i]);
      const Poly& b = basis[i];
      for (size_t j = 0; j < n; ++j) g1[j] ^= mul[b[j]];
    }
    // Partial extended Euclid on (g0, g1) until the remainder's degree drops below (n + k) / 2.
    const int stop = (static_cast<int>(n) + k) / 2;
    Poly r0 = g0, r1 = g1, v0{0}, v1{1}, q, r;
    while (degree(r1) >= stop) {
      divide(r0, r1, q, r);
      Poly v = multiply(q, v1);
      v.resize(std::max(v.size(), v0.size()), 0);
      for (size_t i = 0; i < v0.size(); ++i) v[i] ^= v0[i];
      r0 = std::move(r1);
      r1 = std::move(r);
      v0 = std::move(v1);
      v1 = std::move(v);
    }
    if (degree(v1) < 0) return false;
    Poly f, rest;
    divide(r1, v1, f, rest);
    if (degree(rest) >= 0 || degree(f) >= k) return false;
    for (int c = 0; c < k; ++c) data[c] = evaluate(f, static_cast<uint8_t>(c));
    return true;
  }
};

// recoverShard without copies: returns the verified inter shard, either inside the reading
// itself (first attempt) or inside work (second attempt, repaired set), or nullptr.
const uint8_t* recoverShardIn(ByteView bytes, std::span<const double> confidence,
                              const ReedSolomon& intra, const Layout& layout, Bytes& work,
                              bool& repaired, bool correctErrors) {
  repaired = false;
  const int64_t s = layout.IntraShardSize();
  const int64_t n = layout.IntraData + layout.IntraParity;
  const int64_t shardSize = layout.ShardSize();
  if (static_cast<int64_t>(bytes.size()) < kHeaderSize + n * s) return nullptr;

  // The intra data area is contiguous: CRC-32, then the inter shard.
  auto checked = [&](const uint8_t* area) -> const uint8_t* {
    const ByteView shard(area + 4, static_cast<size_t>(shardSize));
    return LoadBE32(area) == crc32IEEE(shard) ? shard.data() : nullptr;
  };

  // First attempt: the reading as it is, without the intra coder.
  if (const uint8_t* ok = checked(bytes.data() + kHeaderSize)) return ok;

  // Second attempt: the IntraParity least trusted shards are erased and rebuilt.
  const std::vector<int> order = shardsByConfidence(confidence, layout);
  work.assign(bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + n * s);
  std::vector<uint8_t*> shards(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) shards[j] = work.data() + j * s;
  std::vector<bool> present(static_cast<size_t>(n), true);
  for (int64_t e = 0; e < layout.IntraParity; ++e) present[order[e]] = false;
  repaired = true;
  if (intra.ReconstructData(shards, present, static_cast<size_t>(s))) {
    if (const uint8_t* ok = checked(work.data())) return ok;
  }
  if (!correctErrors) return nullptr;

  // Further attempts: fewer erasures, and the wrong symbols among the rest found by the code
  // itself (each error costs two parity symbols, each erasure one).
  const int64_t k = layout.IntraData;
  for (const int64_t e : {layout.IntraParity / 2, layout.IntraParity / 4, int64_t{0},
                          3 * layout.IntraParity / 4}) {
    if ((n - e - k) / 2 < 1) continue;
    std::vector<bool> erased(static_cast<size_t>(n), false);
    for (int64_t i = 0; i < e; ++i) erased[static_cast<size_t>(order[i])] = true;
    std::vector<uint8_t> kept;
    for (int64_t i = 0; i < n; ++i) {
      if (!erased[static_cast<size_t>(i)]) kept.push_back(static_cast<uint8_t>(i));
    }
    const GaoDecoder gao(kept);
    std::vector<uint8_t> y(kept.size()), d(static_cast<size_t>(k));
    bool ok = true;
    for (int64_t j = 0; j < s && ok; ++j) {
      for (size_t i = 0; i < kept.size(); ++i) y[i] = bytes[kHeaderSize + kept[i] * s + j];
      ok = gao.decode(y, static_cast<int>(k), d.data());
      for (int64_t r = 0; ok && r < k; ++r) work[r * s + j] = d[static_cast<size_t>(r)];
    }
    if (!ok) continue;
    if (const uint8_t* good = checked(work.data())) return good;
  }
  return nullptr;
}

// The shards placed for one block. A shard that passed its check as read stays where it is,
// inside the reading (the readings outlive the decoding); repaired and reconstructed shards
// live in buffers of their own.
struct BlockShards {
  std::vector<const uint8_t*> at;
  std::vector<std::unique_ptr<uint8_t[]>> owned;
  int64_t held = 0;
};

}  // namespace

std::optional<Bytes> recoverShard(const ReadFrame& frame, const ReedSolomon& intra,
                                  const Layout& layout) {
  Bytes work;
  bool repaired;
  const uint8_t* shard = recoverShardIn(frame.Bytes, frame.Confidence, intra, layout, work, repaired,
                                        false);
  if (!shard) return std::nullopt;
  return Bytes(shard, shard + layout.ShardSize());
}

Result<Bytes> decode(const std::vector<ReadFrame>& frames, const Layout& layout, Stats& stats) {
  if (auto st = layout.Validate(); !st) return Fail(st.error());
  auto intra = ReedSolomon::New(layout.IntraData, layout.IntraParity);
  if (!intra) return Fail(Wrapf(intra.error(), "fec: intra-frame code: {}"));
  auto inter = ReedSolomon::New(layout.InterData, layout.InterParity);
  if (!inter) return Fail(Wrapf(inter.error(), "fec: inter-frame code: {}"));

  const int64_t framesPerBlock = layout.FramesPerBlock();
  const int64_t perBlock = layout.BlockPayload();
  const size_t shardSize = static_cast<size_t>(layout.ShardSize());

  // Placed shards by block. Pairs of blocks beyond the declared length are only remembered,
  // not kept: they are never used.
  std::map<int64_t, BlockShards> placed;
  std::set<std::pair<int64_t, int64_t>> placedBeyond;
  int64_t length = -1;
  int64_t blocks = 0;
  Bytes work;

  for (const ReadFrame& f : frames) {
    const HeaderFields h = parseHeader(f.Bytes);
    if (!h.Found) {
      if (!f.Speculative) ++stats.NoHeader;
      continue;
    }
    bool repaired;
    const uint8_t* shard = recoverShardIn(f.Bytes, f.Confidence, *intra, layout, work, repaired, false);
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
      BlockShards& bs = placed[h.Block];
      if (bs.at.empty()) {
        bs.at.resize(static_cast<size_t>(framesPerBlock));
        bs.owned.resize(static_cast<size_t>(framesPerBlock));
      }
      isNew = bs.at[h.Shard] == nullptr;
      if (isNew) {
        if (repaired) {
          bs.owned[h.Shard].reset(new uint8_t[shardSize]);
          std::memcpy(bs.owned[h.Shard].get(), shard, shardSize);
          shard = bs.owned[h.Shard].get();
        }
        bs.at[h.Shard] = shard;
        ++bs.held;
      }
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
    const int64_t held = it == placed.end() ? 0 : it->second.held;
    if (held < layout.InterData) {
      return Fail(Wrapf(ErrTooManyFramesLost, "{}: block {} has {} of the {} frames it needs", b,
                        held, layout.InterData));
    }
  }

  Bytes out;
  out.reserve(static_cast<size_t>(length));
  std::vector<uint8_t*> slots(static_cast<size_t>(framesPerBlock));
  std::vector<bool> present(static_cast<size_t>(framesPerBlock));
  for (int64_t b = 0; b < blocks; ++b) {
    BlockShards& bs = placed[b];
    for (int64_t k = 0; k < framesPerBlock; ++k) {
      present[k] = bs.at[k] != nullptr;
      // Missing data slots receive the reconstruction; missing parity slots are never read,
      // and present ones only read.
      if (!present[k] && k < layout.InterData) {
        bs.owned[k].reset(new uint8_t[shardSize]);
        bs.at[k] = bs.owned[k].get();
      }
      slots[k] = const_cast<uint8_t*>(bs.at[k]);
    }
    if (auto st = inter->ReconstructData(slots, present, shardSize); !st) {
      return Fail(Wrapf(st.error(), "fec: reconstructing block {1}: {0}", b));
    }
    // Data shards 0 to InterData-1 in order, cut at the declared length.
    int64_t left = std::min(perBlock, length - b * perBlock);
    for (int64_t k = 0; k < layout.InterData && left > 0; ++k) {
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(shardSize));
      out.insert(out.end(), slots[k], slots[k] + n);
      left -= n;
    }
    placed.erase(b);  // the block's shards are no longer needed
  }
  return out;
}

DecodeResult DecodeStats(const std::vector<ReadFrame>& frames, const Layout& layout) {
  DecodeResult r;
  r.Data = decode(frames, layout, r.Counters);
  return r;
}

}  // namespace ferroglyph::fec

namespace ferroglyph::fec {

Result<Assembler> Assembler::New(const Layout& layout) {
  if (auto st = layout.Validate(); !st) return Fail(st.error());
  auto intra = ReedSolomon::New(layout.IntraData, layout.IntraParity);
  if (!intra) return Fail(Wrapf(intra.error(), "fec: intra-frame code: {}"));
  auto inter = ReedSolomon::New(layout.InterData, layout.InterParity);
  if (!inter) return Fail(Wrapf(inter.error(), "fec: inter-frame code: {}"));
  return Assembler(layout, std::move(*intra), std::move(*inter));
}

Assembler::Assembler(const Layout& layout, ReedSolomon intra, ReedSolomon inter)
    : layout_(layout), intra_(std::move(intra)), inter_(std::move(inter)) {
  zeroCrc_ = crc32IEEE(Bytes(static_cast<size_t>(layout_.ShardSize()), 0));
}

Assembler::BlockShards& Assembler::blockAt(int64_t block) {
  BlockShards& bs = placed_[block];
  if (bs.At.empty()) {
    const size_t n = static_cast<size_t>(layout_.FramesPerBlock());
    bs.At.resize(n);
    bs.Crc.assign(n, 0);
    bs.Ambiguous.assign(n, false);
  }
  return bs;
}

int64_t Assembler::HeldBytes() const { return shardBytes_ + pendingBytes_; }

Placement Assembler::Add(ByteView bytes, std::span<const double> confidence, ReadingKind kind,
                         bool correctErrors) {
  ++arrivals_;
  const bool straight = kind == ReadingKind::Straight;
  const HeaderFields h = parseHeader(bytes);
  if (!h.Found) {
    if (straight) ++stats_.NoHeader;
    return Placement::NoHeader;
  }
  bool repaired;
  const uint8_t* shard = recoverShardIn(bytes, confidence, intra_, layout_, work_, repaired,
                                         correctErrors);
  const bool inRange = h.Shard < layout_.FramesPerBlock();
  if (!shard && straight && inRange) shard = mergePending(h, bytes, confidence);
  if (!shard) {
    if (straight) ++stats_.Corrupt;
    return Placement::Corrupt;
  }
  if (!inRange) {
    if (straight) ++stats_.Inconsistent;
    return Placement::Inconsistent;
  }
  // The four bytes before a checked shard are its CRC-32.
  return place(h, shard, LoadBE32(shard - 4), kind);
}

void Assembler::StreamTo(ByteSink sink) { sink_ = std::move(sink); }

bool Assembler::isHeld(int64_t block, int64_t shard) const {
  if (block < next_) {
    const HandedBlock& h = handed_[static_cast<size_t>(block)];
    return h.Had.test(static_cast<size_t>(shard)) || h.Implied.test(static_cast<size_t>(shard));
  }
  // A pair whose readings disagreed counts as held too: nothing more is merged for it.
  auto b = placed_.find(block);
  return b != placed_.end() && (!b->second.At[static_cast<size_t>(shard)].empty() ||
                                b->second.Ambiguous[static_cast<size_t>(shard)]);
}

void Assembler::handOver(bool all) {
  const int64_t framesPerBlock = layout_.FramesPerBlock();
  const int64_t perBlock = layout_.BlockPayload();
  const size_t shardSize = static_cast<size_t>(layout_.ShardSize());
  std::vector<uint8_t*> slots(static_cast<size_t>(framesPerBlock));
  std::vector<bool> present(static_cast<size_t>(framesPerBlock));
  while (!streamErr_ && next_ < blocks_) {
    auto it = placed_.find(next_);
    if (it == placed_.end() || it->second.Held < layout_.InterData) return;
    if (!all && it->second.Held == layout_.InterData && furthest_ <= next_) return;
    BlockShards& bs = it->second;
    rebuilt_.resize(static_cast<size_t>(layout_.InterData) * shardSize);
    HandedBlock had;
    for (int64_t k = 0; k < framesPerBlock; ++k) {
      std::vector<uint8_t>& at = bs.At[static_cast<size_t>(k)];
      present[k] = !at.empty();
      const bool implied = !bs.Implied.empty() && bs.Implied[static_cast<size_t>(k)];
      had.Had[static_cast<size_t>(k)] = present[k] && !implied;
      had.Implied[static_cast<size_t>(k)] = implied;
      if (present[k]) {
        slots[k] = at.data();
      } else {
        slots[k] = k < layout_.InterData ? rebuilt_.data() + k * shardSize : nullptr;
      }
    }
    if (auto st = inter_.ReconstructData(slots, present, shardSize); !st) {
      streamErr_ = Wrapf(st.error(), "fec: reconstructing block {1}: {0}", next_);
      return;
    }
    int64_t left = std::min(perBlock, length_ - next_ * perBlock);
    for (int64_t k = 0; k < layout_.InterData && left > 0; ++k) {
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(shardSize));
      if (auto st = sink_(ByteView(slots[k], static_cast<size_t>(n))); !st) {
        streamErr_ = st.error();
        return;
      }
      left -= n;
    }
    shardBytes_ -= bs.Held * static_cast<int64_t>(shardSize);
    placed_.erase(it);
    handed_.push_back(had);
    ++next_;
  }
}

void Assembler::implyPadding() {
  const int64_t last = blocks_ - 1;
  const int64_t shardSize = layout_.ShardSize();
  const int64_t from = last * layout_.BlockPayload();
  BlockShards& bs = blockAt(last);
  bs.Implied.assign(static_cast<size_t>(layout_.FramesPerBlock()), false);
  for (int64_t k = 0; k < layout_.InterData; ++k) {
    if (from + k * shardSize < length_) continue;  // holds some of the string
    std::vector<uint8_t>& slot = bs.At[static_cast<size_t>(k)];
    if (!slot.empty()) continue;
    slot.assign(static_cast<size_t>(shardSize), 0);
    bs.Crc[static_cast<size_t>(k)] = zeroCrc_;
    bs.Implied[static_cast<size_t>(k)] = true;
    ++bs.Held;
    shardBytes_ += shardSize;
  }
}

Placement Assembler::place(const HeaderFields& h, const uint8_t* shard, uint32_t crc,
                           ReadingKind kind) {
  if (length_ >= 0 && h.Length != length_) {
    ++stats_.Inconsistent;
    return Placement::Inconsistent;
  }
  if (length_ < 0) {
    length_ = h.Length;
    blocks_ = length_ == 0 ? 1 : (length_ - 1) / layout_.BlockPayload() + 1;
    implyPadding();
  }
  const bool straight = kind == ReadingKind::Straight;
  const size_t shardSize = static_cast<size_t>(layout_.ShardSize());
  const size_t k = static_cast<size_t>(h.Shard);
  bool isNew;
  if (h.Block < next_) {
    // A block already handed over: only whether the pair is new counts.
    auto& had = handed_[static_cast<size_t>(h.Block)].Had;
    isNew = !had.test(k);
    had.set(k);
  } else if (h.Block < blocks_) {
    BlockShards& bs = blockAt(h.Block);
    std::vector<uint8_t>& slot = bs.At[k];
    const bool implied = !bs.Implied.empty() && bs.Implied[k];
    // A shard other than the one already read under this header, or than the zeros the length
    // implies: one of the two readings carries a header that is not its own.
    const bool disagrees = bs.Ambiguous[k] || (implied && crc != zeroCrc_) ||
                           (!implied && !slot.empty() && crc != bs.Crc[k]);
    if (disagrees) {
      if (!implied && !slot.empty()) {
        // The pair's first reading is let go as well, and no longer counts as placing it.
        slot.clear();
        slot.shrink_to_fit();
        --bs.Held;
        shardBytes_ -= static_cast<int64_t>(shardSize);
        --stats_.Accepted;
        ++stats_.Inconsistent;
      }
      if (!implied) bs.Ambiguous[k] = true;
      if (straight) ++stats_.Inconsistent;
      return Placement::Inconsistent;
    }
    isNew = slot.empty() || implied;
    if (implied) {
      // The reading confirms what the length implied; its checked shard is those zeros.
      bs.Implied[k] = false;
    } else if (isNew) {
      slot.assign(shard, shard + shardSize);
      bs.Crc[k] = crc;
      ++bs.Held;
      shardBytes_ += static_cast<int64_t>(shardSize);
    }
  } else {
    isNew = placedBeyond_.emplace(h.Block, h.Shard).second;
  }
  if (!isNew) return Placement::Duplicate;
  ++stats_.Accepted;
  if (kind == ReadingKind::Speculative) ++stats_.Rescued;
  if (auto it = pending_.find({h.Block, h.Shard}); it != pending_.end()) {
    pendingBytes_ -= static_cast<int64_t>(it->second.Bytes.size() + it->second.Confidence.size());
    byAge_.erase(it->second.Order);
    pending_.erase(it);
  }
  furthest_ = std::max(furthest_, h.Block);
  if (sink_) handOver();
  return Placement::Placed;
}

const uint8_t* Assembler::mergePending(const HeaderFields& h, ByteView bytes,
                                       std::span<const double> confidence) {
  const std::pair<int64_t, int64_t> key{h.Block, h.Shard};
  if (length_ >= 0 && h.Length != length_) return nullptr;
  if (isHeld(h.Block, h.Shard)) return nullptr;
  if (placedBeyond_.contains(key)) return nullptr;
  const size_t n = bytes.size();
  auto quantise = [](double c) {
    return static_cast<uint8_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255));
  };
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.Length != h.Length || it->second.Bytes.size() != n) {
    // The first failed reading of this pair waits for the next one.
    const int64_t cost = static_cast<int64_t>(2 * n);
    if (cost > kPendingBudget) return nullptr;
    if (it != pending_.end()) {
      pendingBytes_ -= static_cast<int64_t>(it->second.Bytes.size() + it->second.Confidence.size());
      byAge_.erase(it->second.Order);
      pending_.erase(it);
    }
    while (pendingBytes_ + cost > kPendingBudget && !byAge_.empty()) {
      auto oldest = pending_.find(byAge_.begin()->second);
      pendingBytes_ -=
          static_cast<int64_t>(oldest->second.Bytes.size() + oldest->second.Confidence.size());
      pending_.erase(oldest);
      byAge_.erase(byAge_.begin());
    }
    Pending p;
    p.Bytes.assign(bytes.begin(), bytes.end());
    p.Confidence.resize(n);
    for (size_t i = 0; i < n; ++i) p.Confidence[i] = quantise(i < confidence.size() ? confidence[i] : 0);
    p.Length = h.Length;
    p.Order = arrivals_;
    byAge_.emplace(p.Order, key);
    pending_.emplace(key, std::move(p));
    pendingBytes_ += cost;
    return nullptr;
  }
  // Two readings of one frame: where they agree the byte grows surer, where they differ the
  // surer one wins, by the margin between them.
  Pending& p = it->second;
  scratch_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double held = p.Confidence[i] / 255.0;
    const double now = i < confidence.size() ? std::clamp(confidence[i], 0.0, 1.0) : 0;
    double c;
    if (p.Bytes[i] == bytes[i]) {
      c = std::min(1.0, held + now);
    } else if (now > held) {
      p.Bytes[i] = bytes[i];
      c = now - held;
    } else {
      c = held - now;
    }
    p.Confidence[i] = quantise(c);
    scratch_[i] = p.Confidence[i] / 255.0;
  }
  bool repaired;
  return recoverShardIn(p.Bytes, scratch_, intra_, layout_, work_, repaired, true);
}

Result<Bytes> Assembler::Finish() {
  if (length_ < 0) return Fail(ErrNoReadableFrames);
  if (sink_) handOver(true);  // the blocks that waited for a frame to spare
  if (sink_ && streamErr_) return Fail(*streamErr_);
  for (int64_t b = sink_ ? next_ : 0; b < blocks_; ++b) {
    auto it = placed_.find(b);
    const int64_t held = it == placed_.end() ? 0 : it->second.Held;
    if (held < layout_.InterData) {
      return Fail(Wrapf(ErrTooManyFramesLost, "{}: block {} has {} of the {} frames it needs", b,
                        held, layout_.InterData));
    }
  }
  if (sink_) return Bytes();  // every block was handed over as it became whole
  const int64_t framesPerBlock = layout_.FramesPerBlock();
  const int64_t perBlock = layout_.BlockPayload();
  const size_t shardSize = static_cast<size_t>(layout_.ShardSize());
  Bytes out;
  out.reserve(static_cast<size_t>(length_));
  std::vector<uint8_t*> slots(static_cast<size_t>(framesPerBlock));
  std::vector<bool> present(static_cast<size_t>(framesPerBlock));
  Bytes missing(static_cast<size_t>(layout_.InterData) * shardSize);
  for (int64_t b = 0; b < blocks_; ++b) {
    const BlockShards& bs = placed_.at(b);
    for (int64_t k = 0; k < framesPerBlock; ++k) {
      const std::vector<uint8_t>& at = bs.At[static_cast<size_t>(k)];
      present[k] = !at.empty();
      // Present slots are only read; missing data slots receive the reconstruction in a
      // buffer of this call, so the placed shards stay as they are.
      if (present[k]) {
        slots[k] = const_cast<uint8_t*>(at.data());
      } else {
        slots[k] = k < layout_.InterData ? missing.data() + k * shardSize : nullptr;
      }
    }
    if (auto st = inter_.ReconstructData(slots, present, shardSize); !st) {
      return Fail(Wrapf(st.error(), "fec: reconstructing block {1}: {0}", b));
    }
    int64_t left = std::min(perBlock, length_ - b * perBlock);
    for (int64_t k = 0; k < layout_.InterData && left > 0; ++k) {
      const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(shardSize));
      out.insert(out.end(), slots[k], slots[k] + n);
      left -= n;
    }
  }
  return out;
}

}  // namespace ferroglyph::fec
