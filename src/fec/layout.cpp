// Layout arithmetic, the choice of a layout for a frame size, and the frame header.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include "fec/fec.h"

namespace ferroglyph::fec {

// Works out how a frame splits into intra shards and a block into frames, chooses shard counts for
// a frame size, and writes and reads the frame header. The sizes build on one another:
// IntraShardSize feeds ShardSize, that feeds BlockPayload, and FrameCount and Overhead rest on the
// result. NewLayout takes its counts from bestShardCount and returns them once Validate accepts
// them. The header is stored as three equal copies, each ending in 16 bits of this CRC, by which
// parseHeader accepts a copy or a vote. Data goes to zlib in pieces because its length argument is
// a uInt.
uint32_t crc32IEEE(ByteView data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

namespace {

// a + b, held at the int64 limits instead of overflowing (only absurd hand-made layouts get
// there).
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  // A sum can overflow only when both operands have the same sign, so the sign of a picks the
  // limit.
  if (__builtin_add_overflow(a, b, &r)) return a > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

int64_t Layout::IntraShardSize() const {
  const int64_t count = addSat(IntraData, IntraParity);
  if (count <= 0) return 0;
  // The remainder is dropped: 1000 bytes after the header over 240 shards give 4 bytes a shard,
  // and UsedFrameBytes leaves the other 40 out.
  return (FrameBytes - kHeaderSize) / count;
}

int64_t Layout::UsedFrameBytes() const {
  return kHeaderSize + (IntraData + IntraParity) * IntraShardSize();
}

// The 4 bytes taken off hold the intra checksum, so data shards of 4 bytes or fewer in total give
// zero or less, which Validate refuses.
int64_t Layout::ShardSize() const { return IntraData * IntraShardSize() - 4; }

int64_t Layout::BlockPayload() const { return InterData * ShardSize(); }

int64_t Layout::FramesPerBlock() const { return InterData + InterParity; }

int64_t Layout::FrameCount(int64_t n) const {
  const int64_t per = BlockPayload();
  if (per <= 0) return 0;
  // Rounds up without adding to n, which could overflow: with 100 payload bytes a block, n = 100
  // gives 1 block and n = 101 gives 2. Empty input still takes one block.
  const int64_t blocks = n <= 0 ? 1 : (n - 1) / per + 1;
  return FramesPerBlock() * blocks;
}

double Layout::Overhead() const {
  const int64_t per = BlockPayload();
  if (per <= 0) return 0;
  // Channel bytes per payload byte, less one: 12 frames of 1000 bytes carrying 8000 payload bytes
  // give 0.5.
  return static_cast<double>(FrameBytes) * static_cast<double>(FramesPerBlock()) /
             static_cast<double>(per) -
         1;
}

Status Layout::Validate() const {
  if (IntraData <= 0 || IntraParity <= 0) {
    return Fail(Wrapf(ErrInvalidLayout, "{}: intra shards must be positive"));
  }
  if (InterData <= 0 || InterParity <= 0) {
    return Fail(Wrapf(ErrInvalidLayout, "{}: inter shards must be positive"));
  }
  // Compared one at a time first so that absurd counts cannot overflow the sums.
  if (IntraData > kMaxShards || IntraParity > kMaxShards || IntraData + IntraParity > kMaxShards) {
    return Fail(Wrapf(ErrInvalidLayout,
                      "{}: {} intra shards exceeds the {} symbol limit of GF(256)",
                      addSat(IntraData, IntraParity), kMaxShards));
  }
  if (InterData > kMaxShards || InterParity > kMaxShards || InterData + InterParity > kMaxShards) {
    return Fail(Wrapf(ErrInvalidLayout,
                      "{}: {} inter shards exceeds the {} symbol limit of GF(256)",
                      addSat(InterData, InterParity), kMaxShards));
  }
  // Comes after the count checks, which keep the sum inside IntraShardSize from overflowing. A
  // frame shorter than its header gives zero or a negative size and fails here too.
  if (IntraShardSize() <= 0) {
    return Fail(
        Wrapf(ErrInvalidLayout,
              "{}: {} frame bytes leave no room for {} intra shards after the {} byte header",
              FrameBytes, IntraData + IntraParity, kHeaderSize));
  }
  if (ShardSize() <= 0) {
    return Fail(Wrapf(ErrInvalidLayout, "{}: no payload left after the intra checksum"));
  }
  return {};
}

namespace {

// The smallest shard size that uses the most of the usable bytes, with at most 256 shards;
// returns the shard count.
int64_t bestShardCount(int64_t usable) {
  int64_t bestCount = 0;
  int64_t bestUsed = 0;
  for (int64_t z = 1; z <= usable; ++z) {
    const int64_t count = std::min<int64_t>(usable / z, kMaxShards);
    if (count < 2) break;
    const int64_t used = z * count;
    if (used > bestUsed || (used == bestUsed && count > bestCount)) {
      bestUsed = used;
      bestCount = count;
    }
  }
  if (bestCount == 0) return std::min<int64_t>(usable, kMaxShards);
  return bestCount;
}

}  // namespace

Result<Layout> NewLayout(int64_t frameBytes, int64_t interData, int64_t interParity,
                         double ratio) {
  const int64_t usable = frameBytes - kHeaderSize;
  if (usable <= 1) {
    return Fail(Wrapf(ErrInvalidLayout, "{}: {} frame bytes leave nothing after the {} byte header",
                      frameBytes, kHeaderSize));
  }
  // Written so that a NaN ratio is refused too.
  if (!(ratio > 0 && ratio < 1)) {
    return Fail(Wrapf(ErrInvalidLayout, "{}: intra parity ratio {:.3f} is outside (0, 1)", ratio));
  }
  const int64_t count = bestShardCount(usable);
  // Rounds to the nearest count: 250 shards at ratio 0.2 give 50 parity and 200 data shards. A
  // tiny ratio still gets one parity shard, and 2 shards at 0.9 round to 2 parity, which is
  // refused below.
  int64_t parity = static_cast<int64_t>(static_cast<double>(count) * ratio + 0.5);
  parity = std::max<int64_t>(parity, 1);
  if (parity >= count) {
    return Fail(Wrapf(ErrInvalidLayout, "{}: intra parity ratio {:.3f} leaves no data shards", ratio));
  }
  Layout l{frameBytes, count - parity, parity, interData, interParity};
  if (auto st = l.Validate(); !st) return Fail(st.error());
  return l;
}

namespace {

// Byte 0 is the version, 1–4 the block, 5–6 the shard, 7–10 the length, and 11–12 the low 16 bits
// of the CRC over the first 11 bytes. Numbers are big-endian and cut to their field's width.
std::array<uint8_t, kHeaderCopySize> headerCopy(int64_t block, int64_t shard, int64_t length) {
  std::array<uint8_t, kHeaderCopySize> c{};
  c[0] = kHeaderVersion;
  StoreBE32(&c[1], static_cast<uint32_t>(block));
  StoreBE16(&c[5], static_cast<uint16_t>(shard));
  StoreBE32(&c[7], static_cast<uint32_t>(length));
  StoreBE16(&c[11], static_cast<uint16_t>(crc32IEEE(ByteView(c.data(), 11))));
  return c;
}

}  // namespace

void writeHeader(std::span<uint8_t> frame, int64_t block, int64_t shard, int64_t length) {
  if (static_cast<int64_t>(frame.size()) < kHeaderSize) return;
  const auto c = headerCopy(block, shard, length);
  for (int i = 0; i < 3; ++i) std::copy(c.begin(), c.end(), frame.begin() + i * kHeaderCopySize);
}

HeaderFields decodeHeaderCopy(ByteView c) {
  // The size is tested first, so the fixed offsets below stay inside c.
  if (static_cast<int64_t>(c.size()) != kHeaderCopySize || c[0] != kHeaderVersion) return {};
  const uint16_t sum = static_cast<uint16_t>(crc32IEEE(c.first(11)));
  if (LoadBE16(&c[11]) != sum) return {};
  return HeaderFields{LoadBE32(&c[1]), LoadBE16(&c[5]), LoadBE32(&c[7]), true};
}

HeaderFields parseHeader(ByteView frame) {
  if (static_cast<int64_t>(frame.size()) < kHeaderSize) return {};
  for (int i = 0; i < 3; ++i) {
    HeaderFields h = decodeHeaderCopy(frame.subspan(i * kHeaderCopySize, kHeaderCopySize));
    if (h.Found) return h;
  }
  // Byte-wise majority of the three copies; when all three differ, copy 0 wins.
  std::array<uint8_t, kHeaderCopySize> voted{};
  for (int64_t pos = 0; pos < kHeaderCopySize; ++pos) {
    uint8_t best = 0;
    int bestCount = 0;
    for (int i = 0; i < 3; ++i) {
      const uint8_t v = frame[i * kHeaderCopySize + pos];
      int count = 0;
      for (int j = 0; j < 3; ++j) count += frame[j * kHeaderCopySize + pos] == v ? 1 : 0;
      // The strict comparison keeps the earliest value on a tie; bytes 7, 9, 9 vote for 9.
      if (count > bestCount) {
        best = v;
        bestCount = count;
      }
    }
    voted[pos] = best;
  }
  // The vote can mix bytes from different copies, so it must pass the version and checksum tests
  // like a stored copy.
  return decodeHeaderCopy(voted);
}

}  // namespace ferroglyph::fec
