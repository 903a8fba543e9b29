#include <gtest/gtest.h>

#include <cmath>

#include "fec/fec.h"
#include "fec_test_util.h"

namespace ferroglyph::fec {
namespace {

TEST(FecLayout, NewLayoutChoosesTheShards) {
  struct Case {
    int64_t frameBytes, interData, interParity;
    double ratio;
    Layout want;
    int64_t shardSize, blockPayload, framesPerBlock, used;
  };
  const Case cases[] = {
      // 77 shards of 401 bytes use all 30877 usable bytes.
      {30916, 64, 6, 0.07, kArchive, 28868, 1847552, 70, 30916},
      // 224 one-byte shards tie with 112 two-byte shards; the smaller shard size stays.
      {263, 24, 8, 0.25, kSocial, 164, 3936, 32, 263},
      // 203 shards of 5 bytes beat 253 of 4; parity 50.75 becomes 51.
      {1054, 24, 8, 0.25, {1054, 152, 51, 24, 8}, 756, 18144, 32, 1054},
      // 87 shards of 3 bytes fill 261 usable bytes; a tiny ratio still gives one parity shard.
      {300, 2, 1, 0.001, {300, 86, 1, 2, 1}, 254, 508, 3, 300},
      // 257 usable bytes: 256 one-byte shards, the last byte of the frame is left over.
      {296, 2, 1, 0.001, {296, 255, 1, 2, 1}, 251, 502, 3, 295},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frameBytes);
    auto l = NewLayout(c.frameBytes, c.interData, c.interParity, c.ratio);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(*l, c.want);
    EXPECT_EQ(l->ShardSize(), c.shardSize);
    EXPECT_EQ(l->BlockPayload(), c.blockPayload);
    EXPECT_EQ(l->FramesPerBlock(), c.framesPerBlock);
    EXPECT_EQ(l->UsedFrameBytes(), c.used);
  }
}

TEST(FecLayout, NewLayoutRefuses) {
  struct Case {
    int64_t frameBytes, interData, interParity;
    double ratio;
    const char* message;
  };
  const Case cases[] = {
      {40, 24, 8, 0.25, "fec: invalid layout: 40 frame bytes leave nothing after the 39 byte header"},
      {41, 24, 8, 0.25, "fec: invalid layout: no payload left after the intra checksum"},
      {263, 24, 8, 0, "fec: invalid layout: intra parity ratio 0.000 is outside (0, 1)"},
      {263, 24, 8, 1, "fec: invalid layout: intra parity ratio 1.000 is outside (0, 1)"},
      {263, 24, 8, NAN, "fec: invalid layout: intra parity ratio nan is outside (0, 1)"},
      {263, 24, 8, 0.998, "fec: invalid layout: intra parity ratio 0.998 leaves no data shards"},
      {263, 0, 8, 0.25, "fec: invalid layout: inter shards must be positive"},
      {263, 200, 57, 0.25, "fec: invalid layout: 257 inter shards exceeds the 256 symbol limit of GF(256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto l = NewLayout(c.frameBytes, c.interData, c.interParity, c.ratio);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.message);
    EXPECT_TRUE(l.error().Is(ErrInvalidLayout));
  }
}

TEST(FecLayout, ValidateInOrder) {
  struct Case {
    Layout l;
    const char* message;
  };
  const Case cases[] = {
      {{1000, 0, 0, 0, 0}, "fec: invalid layout: intra shards must be positive"},
      {{1000, 10, 2, 0, 1}, "fec: invalid layout: inter shards must be positive"},
      {{1000, 250, 7, 300, 1}, "fec: invalid layout: 257 intra shards exceeds the 256 symbol limit of GF(256)"},
      {{1000, 10, 2, 250, 7}, "fec: invalid layout: 257 inter shards exceeds the 256 symbol limit of GF(256)"},
      {{100, 60, 10, 4, 2},
       "fec: invalid layout: 100 frame bytes leave no room for 70 intra shards after the 39 byte header"},
      {{45, 4, 2, 4, 2}, "fec: invalid layout: no payload left after the intra checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto st = c.l.Validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_TRUE(st.error().Is(ErrInvalidLayout));
  }
  EXPECT_TRUE((Layout{51, 4, 2, 4, 2}.Validate()));
}

TEST(FecLayout, FrameCountAndOverhead) {
  const Layout& l = kArchive;
  EXPECT_EQ(l.FrameCount(0), 70);
  EXPECT_EQ(l.FrameCount(1), 70);
  EXPECT_EQ(l.FrameCount(1847552), 70);
  EXPECT_EQ(l.FrameCount(1847553), 140);
  EXPECT_EQ(l.FrameCount(3 * 1847552), 210);
  // 70 frames of 30916 bytes are 2164120 bytes spent on a 1847552-byte block: 316568 bytes
  // beyond it, 5653/32992 of the block.
  EXPECT_NEAR(l.Overhead(), 0.1713445683802134, 1e-12);
  const Layout none{30916, 0, 0, 0, 0};
  EXPECT_EQ(none.Overhead(), 0);
  EXPECT_EQ(none.IntraShardSize(), 0);
}

Bytes frameWithHeader(int64_t block, int64_t shard, int64_t length) {
  Bytes f(50, 0xAA);
  writeHeader(f, block, shard, length);
  return f;
}

TEST(FecHeader, WriteThenRead) {
  Bytes f = frameWithHeader(0x01020304, 0x0506, 0x0708090A);
  // Version, block, shard, length, then the low 16 bits of the CRC-32 of those 11 bytes.
  const Bytes copy(f.begin(), f.begin() + 11);
  const uint32_t crc = crc32IEEE(copy);
  const Bytes want = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, static_cast<uint8_t>(crc >> 8),
                      static_cast<uint8_t>(crc)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(f.begin() + 13 * i, f.begin() + 13 * (i + 1)), want);
  }
  EXPECT_EQ(f[39], 0xAA);
  EXPECT_EQ(parseHeader(f), (HeaderFields{0x01020304, 0x0506, 0x0708090A, true}));
  EXPECT_EQ(crc32IEEE(AsBytes("123456789")), 0xCBF43926u);

  // Numbers wider than their fields are cut to 32 and 16 bits.
  EXPECT_EQ(parseHeader(frameWithHeader(0x1'0000'0007, 0x1'0003, 0xFFFF'FFFF)),
            (HeaderFields{7, 3, 0xFFFFFFFF, true}));
}

TEST(FecHeader, CopiesAndVote) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint8_t>> flips;  // (frame offset, xor mask)
    bool found;
  };
  const Case cases[] = {
      {"clean", {}, true},
      {"copy 0 damaged", {{3, 0x10}}, true},
      {"copies 0 and 1 damaged", {{0, 0xFF}, {13 + 12, 1}}, true},
      {"every copy damaged at different places, the vote repairs", {{2, 1}, {13 + 7, 4}, {26 + 11, 0x80}}, true},
      {"the same byte damaged alike in two copies outvotes the third", {{4, 1}, {13 + 4, 1}, {26 + 9, 2}}, false},
      {"version byte wrong everywhere", {{0, 3}, {13, 3}, {26, 3}}, false},
  };
  const Bytes clean = frameWithHeader(77, 12, 123456);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = clean;
    for (auto [off, mask] : c.flips) f[off] ^= mask;
    HeaderFields h = parseHeader(f);
    EXPECT_EQ(h.Found, c.found);
    if (c.found) {
      EXPECT_EQ(h, (HeaderFields{77, 12, 123456, true}));
    }
  }

  // All three copies differ at one position: copy 0's byte is taken, so a good copy 0 byte
  // repairs the others' damage.
  Bytes f = clean;
  f[13 + 1] ^= 1, f[26 + 1] ^= 2;  // position 1 differs in all three copies
  f[5] ^= 8;                        // copy 0 itself is invalid elsewhere
  EXPECT_EQ(parseHeader(f), (HeaderFields{77, 12, 123456, true}));
  f = clean;
  f[1] ^= 1, f[13 + 1] ^= 2, f[26 + 5] ^= 8;  // copy 0 wrong where all differ: the vote fails
  f[13 + 6] ^= 4;
  EXPECT_FALSE(parseHeader(f).Found);

  EXPECT_FALSE(parseHeader(ByteView(clean).first(38)).Found);
  EXPECT_FALSE(decodeHeaderCopy(ByteView(clean).first(12)).Found);
  EXPECT_TRUE(decodeHeaderCopy(ByteView(clean).first(13)).Found);
  EXPECT_FALSE(decodeHeaderCopy(ByteView(clean).first(14)).Found);
}

}  // namespace
}  // namespace ferroglyph::fec
