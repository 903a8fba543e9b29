/*
 * Turns strings into frames, then drops, reorders, damages or relabels the readings and expects
 * the decoder to give back the string or a precise error. The whole-decoder tests call DecodeStats
 * and compare its five counters by position: frames accepted, readings without a header, corrupt
 * frames, inconsistent frames, and rescues by speculative readings. Further tests go below that
 * level, to the ranking of shards by confidence, the recovery of one shard, and an Assembler that
 * is fed one reading at a time and then finished. Offset 39, used throughout, is the first byte
 * after the three header copies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "fec/detail.h"
#include "fec_test_util.h"

namespace ferroglyph::fec {
namespace {

TEST(FecDecode, RoundTrips) {
  struct Case {
    const char* what;
    Layout l;
    size_t n;
  };
  const Case cases[] = {
      {"empty", kSmall, 0},
      {"one byte", kSmall, 1},
      {"exactly one block", kSmall, 280},
      {"one block and one byte", kSmall, 281},
      {"social, several blocks", kSocial, 3936 * 3 + 7},
      {"archive, one block and a bit", kArchive, 1847552 + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = pattern(c.n);
    auto rs = readings(data, c.l);
    const int64_t count = static_cast<int64_t>(rs.size());
    // Reversed, with the first InterParity frames of every block dropped and one duplicated.
    std::vector<ReadFrame> shuffled;
    for (int64_t i = count - 1; i >= 0; --i) {
      // Leaves exactly InterData frames per block, the fewest that can work. For kSmall, frames 0
      // to 2 of each block go and 3 to 7 stay, so data frames 0 to 2 have to come back from
      // parity.
      if (i % c.l.FramesPerBlock() < c.l.InterParity) continue;
      shuffled.push_back(rs[i]);
    }
    // The last frame was the first one pushed, so this second copy arrives when its place is
    // already taken and must not raise the accepted count.
    shuffled.push_back(rs.back());
    auto [got, stats] = DecodeStats(shuffled, c.l);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, data);
    // One block of kSmall has 8 frames, so 8 / 8 * 5 = 5 accepted; the repeated frame appears in
    // no counter.
    EXPECT_EQ(stats, (Stats{count / c.l.FramesPerBlock() * c.l.InterData, 0, 0, 0, 0}));
  }
}

TEST(FecDecode, AnyParityCountOfFramesMayBeLost) {
  // Every choice of 3 of the 8 frames of a block, dropped from both blocks.
  const Bytes data = pattern(400);
  const auto all = readings(data, kSmall);
  int tried = 0;
  for (int mask = 0; mask < 256; ++mask) {
    if (__builtin_popcount(mask) != 3) continue;
    std::vector<ReadFrame> kept;
    for (size_t i = 0; i < all.size(); ++i) {
      // Bit k of the mask stands for frame k of a block. Taking i modulo 8 applies the same loss
      // to frames k and k + 8.
      if (!(mask >> (i % 8) & 1)) kept.push_back(all[i]);
    }
    auto [got, stats] = DecodeStats(kept, kSmall);
    ASSERT_TRUE(got) << "mask " << mask << ": " << got.error().Message();
    ASSERT_EQ(*got, data) << "mask " << mask;
    ++tried;
  }
  // Guards the loop itself: 8 * 7 * 6 / 6 = 56 masks have three bits set, so a filter that skipped
  // too much would show here.
  EXPECT_EQ(tried, 56);

  // Only parity frames left, when there are as many of them as data frames.
  const Layout wide{120, 12, 4, 3, 4};
  // The 100 bytes fit one block of 3 * 56 = 168, giving 3 data and 4 parity frames. Erasing the
  // first three leaves parity alone, one frame more than needed.
  auto rs = readings(pattern(100), wide);
  rs.erase(rs.begin(), rs.begin() + 3);
  auto [got, stats] = DecodeStats(rs, wide);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pattern(100));
}

// Garbles intra shard j of a reading and marks its bytes with confidence c.
void garble(ReadFrame& f, const Layout& l, int64_t j, double c) {
  // Damage and confidence are set separately so that a case can make the decoder suspect a good
  // shard or believe a bad one. XOR with a nonzero mask changes each byte of the shard for
  // certain.
  const int64_t s = l.IntraShardSize();
  for (int64_t b = 0; b < s; ++b) {
    f.Bytes[39 + j * s + b] ^= 0x5A;
    f.Confidence[39 + j * s + b] = c;
  }
}

TEST(FecDecode, Scenarios) {
  const Bytes data = pattern(400);  // two blocks of kSmall
  struct Case {
    const char* what;
    std::function<void(std::vector<ReadFrame>&)> change;
    const char* error;  // nullptr: decodes to data
    Stats stats;
  };
  const Case cases[] = {
      {"least confident shards repaired",
       [](auto& rs) {
         for (auto& f : rs) {
           // Four shards per frame equal the intra parity of kSmall, so erasing exactly these
           // leaves 12 good ones. Shard 0 also holds the CRC, and shard 15 is parity.
           for (int j : {0, 3, 7, 15}) garble(f, kSmall, j, 0.1);
         }
       },
       nullptr, {16, 0, 0, 0, 0}},
      {"a garbled shard that is trusted makes the frame corrupt",
       [](auto& rs) {
         garble(rs[0], kSmall, 2, 0.95);
         // One doubtful byte in each of four intact shards draws the erasures to them, so the
         // damaged shard 2 stays in use and the CRC fails. Block 0 still has 7 frames, and the
         // string decodes.
         for (int j : {5, 6, 7, 8}) rs[0].Confidence[39 + j * 5] = 0.2;
       },
       nullptr, {15, 0, 1, 0, 0}},
      {"damaged intra parity alone needs no repair",
       [](auto& rs) {
         for (int j : {12, 13, 14, 15}) garble(rs[1], kSmall, j, 1.0);
         // Erasing these four zero-confidence shards would rebuild them from the garbled parity.
         // The frame is accepted because its data shards, taken as read, already match the CRC.
         for (int j : {0, 1, 2, 3}) rs[1].Confidence[39 + j * 5] = 0;
       },
       nullptr, {16, 0, 0, 0, 0}},
      {"no header: straight readings counted, speculative ones not",
       [](auto& rs) {
         for (int i : {0, 9}) std::fill(rs[i].Bytes.begin(), rs[i].Bytes.begin() + 39, 0);
         rs[9].Speculative = true;
       },
       nullptr, {14, 1, 0, 0, 0}},
      {"a speculative reading that places a pair is a rescue",
       [](auto& rs) {
         // Copied before the flag below is set, so the damaged copy counts as a straight reading.
         // Its header survives, which makes it corrupt rather than headerless.
         ReadFrame bad = rs[4];
         std::fill(bad.Bytes.begin() + 39, bad.Bytes.end(), 0x33);
         rs[4].Speculative = true;
         rs.insert(rs.begin(), bad);  // the straight reading of the same picture failed
       },
       nullptr, {16, 0, 1, 0, 1}},
      {"duplicates place once",
       [](auto& rs) {
         rs.push_back(rs[3]);
         rs.push_back(rs[12]);
       },
       nullptr, {16, 0, 0, 0, 0}},
      {"another declared length is inconsistent, speculative or not",
       [](auto& rs) {
         // The same seed gives the same first 400 bytes, so frames 1 and 2 carry the shards
         // already held. Their headers alone differ, declaring 401 instead of 400.
         auto other = readings(pattern(401), kSmall);
         other[2].Speculative = true;
         rs.push_back(other[1]);
         rs.push_back(other[2]);
       },
       nullptr, {16, 0, 0, 2, 0}},
      {"shard numbers beyond the block",
       [](auto& rs) {
         auto intra = ReedSolomon::New(12, 4);
         // Shards of a kSmall block run from 0 to 7, so 8 is the first number out of range. The
         // straight reading counts as inconsistent and the speculative one does not, unlike a
         // wrong length, which counts for both.
         auto f = buildFrame(Bytes(56), 0, 8, 400, *intra, kSmall);
         rs.push_back(ReadFrame{*f, {}, false});
         rs.push_back(ReadFrame{*f, {}, true});
       },
       nullptr, {16, 0, 0, 1, 0}},
      {"blocks beyond the declared length are ignored",
       [](auto& rs) {
         auto intra = ReedSolomon::New(12, 4);
         // 400 bytes fill blocks 0 and 1, so block 2 has no part in the string. The frame is valid
         // in itself and raises the accepted count to 17, but its bytes must not reach the output.
         auto f = buildFrame(Bytes(56, 7), 2, 0, 400, *intra, kSmall);
         rs.push_back(ReadFrame{*f, {}, false});
       },
       nullptr, {17, 0, 0, 0, 0}},
      {"short and empty readings",
       [](auto& rs) {
         // Sixty bytes hold the whole header but cut off the intra shards, so this counts as
         // corrupt; the empty reading after it counts as having no header.
         rs.push_back(ReadFrame{Bytes(rs[0].Bytes.begin(), rs[0].Bytes.begin() + 60), {}, false});
         rs.push_back(ReadFrame{});
       },
       nullptr, {16, 1, 1, 0, 0}},
      {"too many frames lost",
       [](auto& rs) { rs.erase(rs.begin() + 8, rs.begin() + 12); },
       "fec: too many frames lost to reconstruct: block 1 has 4 of the 5 frames it needs",
       {12, 0, 0, 0, 0}},
      {"a block with no frame at all",
       [](auto& rs) { rs.erase(rs.begin(), rs.begin() + 8); },
       "fec: too many frames lost to reconstruct: block 0 has 0 of the 5 frames it needs",
       {8, 0, 0, 0, 0}},
      {"nothing readable",
       [](auto& rs) {
         // Hits the version byte of all three copies. Two become 0 and one 3, so no copy is valid
         // and the majority vote settles on a wrong value too. The speculative frame stays
         // uncounted, hence 15 and not 16.
         for (auto& f : rs) f.Bytes[0] ^= 1, f.Bytes[13] ^= 1, f.Bytes[26] ^= 2;
         rs[3].Speculative = true;
       },
       "fec: no readable frames", {0, 15, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rs = readings(data, kSmall);
    c.change(rs);
    auto [got, stats] = DecodeStats(rs, kSmall);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, data);
    }
    // Checked after failures as well: the counters must be filled in even when no string comes
    // back.
    EXPECT_EQ(stats, c.stats);
  }
}

TEST(FecDecode, ErrorKindsAndLost) {
  auto rs = readings(pattern(10), kSmall);
  auto [none, s1] = DecodeStats({}, kSmall);
  EXPECT_TRUE(none.error().Is(ErrNoReadableFrames));
  rs.resize(4);
  auto [few, s2] = DecodeStats(rs, kSmall);
  EXPECT_TRUE(few.error().Is(ErrTooManyFramesLost));
  auto [bad, s3] = DecodeStats(rs, Layout{120, 12, 4, 0, 3});
  EXPECT_TRUE(bad.error().Is(ErrInvalidLayout));

  // Rescues are subtracted from the three kinds of failure: 2 + 3 + 1 - 4 = 2. The result is not
  // clamped, so a lone rescue gives -1.
  EXPECT_EQ((Stats{5, 2, 3, 1, 4}).Lost(), 2);
  EXPECT_EQ((Stats{5, 0, 0, 0, 1}).Lost(), -1);
}

TEST(FecDecode, DeclaredLengthZero) {
  auto rs = readings({}, kSmall);
  // An empty string still takes up one block. Its five data frames are enough, and the result is a
  // success with no bytes, not an error.
  rs.resize(5);
  auto [got, stats] = DecodeStats(rs, kSmall);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(stats.Accepted, 5);
}

TEST(FecDecode, ShardsByConfidence) {
  const Layout l{51, 4, 2, 4, 2};  // 6 shards of 2 bytes after the header
  std::vector<double> conf(51, 1.0);
  auto at = [&](int shard, int byte) -> double& { return conf[39 + shard * 2 + byte]; };
  at(4, 1) = 0.3;
  at(1, 0) = 0.5;
  at(5, 0) = 0.5;
  at(2, 1) = NAN;  // counts for nothing
  at(0, 0) = 7;    // values above 1 count as 1
  // One weak byte moves a shard forward: 4 comes first for its 0.3, then 1 and 5, tied at 0.5, in
  // index order. Shards 0, 2 and 3 rank as fully confident and keep index order too.
  EXPECT_EQ(shardsByConfidence(conf, l), (std::vector<int>{4, 1, 5, 0, 2, 3}));
  conf.resize(50);  // does not cover every shard: index order
  EXPECT_EQ(shardsByConfidence(conf, l), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(FecDecode, RecoverShardWithoutConfidences) {
  // With no confidences the lowest-numbered shards are erased and rebuilt.
  auto rs = readings(pattern(100), kSmall);
  auto intra = ReedSolomon::New(12, 4);
  ReadFrame f{rs[0].Bytes, {}, false};
  for (int j = 0; j < 4; ++j) f.Bytes[39 + j * 5] ^= 0xFF;
  auto shard = recoverShard(f, *intra, kSmall);
  ASSERT_TRUE(shard);
  // The recovered shard starts at 43, past the 4-byte CRC that follows the header, and is 12 * 5 -
  // 4 = 56 bytes long.
  EXPECT_EQ(*shard, Bytes(rs[0].Bytes.begin() + 43, rs[0].Bytes.begin() + 43 + 56));
  // A fifth damaged shard on top of the four above. Erasing shards 0 to 3 uses up the parity, so
  // shard 4 stays wrong and recovery must refuse.
  f.Bytes[39 + 4 * 5] ^= 0xFF;
  EXPECT_FALSE(recoverShard(f, *intra, kSmall));
}

TEST(FecAssembler, FramesPastTheEndOfTheStringNeedNoReading) {
  // kSmall: 5 data frames of 56 bytes and 3 parity frames per block. Data frames that lie
  // wholly past the string's end are zeros and count as held once the length is known.
  struct Case {
    const char* what;
    size_t n;
    std::vector<int> offered;  // frame indices, in order
    const char* err;           // empty: decodes
    int64_t accepted;
  };
  const Case cases[] = {
      {"string in frame 0, frame 0 alone", 10, {0}, "", 1},
      {"string in frame 0, only a parity frame", 10, {6}, "", 1},
      {"padding frames still count when read", 10, {0, 2, 3}, "", 3},
      {"string ends inside frame 1, frame 0 alone", 60, {0},
       "fec: too many frames lost to reconstruct: block 0 has 4 of the 5 frames it needs", 1},
      {"string ends inside frame 1, frame 1 and a parity frame", 60, {1, 5}, "", 2},
      {"string ends on the boundary of frame 2", 112, {1, 0}, "", 2},
      {"string ends on the boundary of frame 2, frame 1 alone", 112, {1},
       "fec: too many frames lost to reconstruct: block 0 has 4 of the 5 frames it needs", 1},
      {"only the last block has padding", 290, {8, 9, 10, 11, 12},
       "fec: too many frames lost to reconstruct: block 0 has 0 of the 5 frames it needs", 5},
      {"two blocks", 290, {8, 0, 1, 2, 3, 4}, "", 6},
      {"empty string, one parity frame", 0, {7}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = pattern(c.n, 7);
    auto rs = readings(data, kSmall);
    auto a = Assembler::New(kSmall);
    ASSERT_TRUE(a);
    for (const int i : c.offered) {
      const ReadFrame& f = rs[static_cast<size_t>(i)];
      // Padding frames are placed like others even when the length is already known, as in the
      // case that offers 0, 2 and 3.
      EXPECT_EQ(a->Add(f.Bytes, f.Confidence, ReadingKind::Straight), Placement::Placed);
    }
    auto got = a->Finish();
    if (*c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_TRUE(got.error().Is(ErrTooManyFramesLost));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, data);
    }
    // Padding that was merely assumed is not counted. With 10 bytes and frame 0 alone, the block
    // is complete with five shards held, yet one frame is accepted.
    EXPECT_EQ(a->Counters(), (Stats{c.accepted, 0, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace ferroglyph::fec
