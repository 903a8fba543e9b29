/*
 * Checks the frames Encode produces by taking them apart and recomputing each layer independently.
 * For each frame, checkFrame verifies header, CRC, intra parity and filler; the block test then
 * recomputes the inter parity across frames and joins the data shards back into the padded string.
 * The remaining tests cover refused input and buildFrame, which must reproduce a frame of Encode
 * byte for byte.
 */
#include <gtest/gtest.h>

#include "fec/detail.h"
#include "fec_test_util.h"

namespace ferroglyph::fec {
namespace {

// The inter shard a frame carries, after its CRC.
Bytes interShard(const Bytes& frame, const Layout& l) {
  // The header takes 39 bytes and the CRC 4, so the shard starts at 43. In kSmall it ends at 99,
  // where the intra parity begins.
  return Bytes(frame.begin() + 43, frame.begin() + 43 + l.ShardSize());
}

// Checks the frame format: size, identical header copies declaring (block, shard, length),
// CRC of the inter shard, intra parity, zero filler.
void checkFrame(const Frame& f, const Layout& l, int64_t length, const ReedSolomon& rs) {
  // A failed ASSERT here returns from this helper alone; the calling test carries on with the next
  // frame.
  ASSERT_EQ(static_cast<int64_t>(f.Bytes.size()), l.FrameBytes);
  EXPECT_EQ(parseHeader(f.Bytes), (HeaderFields{f.Block, f.Shard, length, true}));
  // parseHeader succeeds with a single good copy, so the copies are also compared byte by byte.
  for (int i = 0; i < 13; ++i) {
    ASSERT_EQ(f.Bytes[i], f.Bytes[13 + i]);
    ASSERT_EQ(f.Bytes[i], f.Bytes[26 + i]);
  }
  EXPECT_EQ(LoadBE32(&f.Bytes[39]), crc32IEEE(interShard(f.Bytes, l)));
  const int64_t s = l.IntraShardSize();
  std::vector<const uint8_t*> data;
  // Shard 0 starts at the CRC, not after it, so the intra parity protects the checksum as well.
  for (int64_t j = 0; j < l.IntraData; ++j) data.push_back(&f.Bytes[39 + j * s]);
  std::vector<Bytes> parity(l.IntraParity, Bytes(s));
  std::vector<uint8_t*> pp;
  for (Bytes& p : parity) pp.push_back(p.data());
  ASSERT_TRUE(rs.Encode(data, pp, s));
  for (int64_t j = 0; j < l.IntraParity; ++j) {
    ASSERT_TRUE(std::equal(parity[j].begin(), parity[j].end(),
                           f.Bytes.begin() + 39 + (l.IntraData + j) * s));
  }
  // In kSmall, 39 + 16 * 5 = 119 bytes are used and byte 119 is filler. kSocial uses all 263, so
  // the loop does nothing there.
  for (int64_t i = l.UsedFrameBytes(); i < l.FrameBytes; ++i) ASSERT_EQ(f.Bytes[i], 0);
}

TEST(FecEncode, BlocksAndFrames) {
  struct Case {
    const char* what;
    Layout l;
    size_t n;
    int64_t blocks;
  };
  const Case cases[] = {
      {"empty", kSmall, 0, 1},
      {"one byte", kSmall, 1, 1},
      {"exactly one block", kSmall, 280, 1},
      {"one block and one byte", kSmall, 281, 2},
      {"social, three blocks", kSocial, 3936 * 2 + 100, 3},
      {"social, more frames than one pass of the intra coder", kSocial, 3936 * 64 + 1, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = pattern(c.n);
    auto frames = Encode(data, c.l);
    ASSERT_TRUE(frames) << frames.error().Message();
    // The empty string still yields a full block, and 281 bytes in kSmall yield two blocks, 16
    // frames.
    ASSERT_EQ(static_cast<int64_t>(frames->size()), c.blocks * c.l.FramesPerBlock());
    ASSERT_EQ(c.l.FrameCount(static_cast<int64_t>(c.n)), static_cast<int64_t>(frames->size()));
    Bytes carried;
    auto inter = ReedSolomon::New(c.l.InterData, c.l.InterParity);
    auto intra = ReedSolomon::New(c.l.IntraData, c.l.IntraParity);
    for (int64_t b = 0; b < c.blocks; ++b) {
      std::vector<Bytes> shards;
      for (int64_t k = 0; k < c.l.FramesPerBlock(); ++k) {
        // Frames must come in block order and, within a block, data before parity; the checks
        // below rely on that to collect the shards.
        const Frame& f = (*frames)[b * c.l.FramesPerBlock() + k];
        ASSERT_EQ(f.Block, b);
        ASSERT_EQ(f.Shard, k);
        checkFrame(f, c.l, static_cast<int64_t>(c.n), *intra);
        shards.push_back(interShard(f.Bytes, c.l));
        if (k < c.l.InterData) carried.insert(carried.end(), shards.back().begin(), shards.back().end());
      }
      // The parity frames carry the inter parity of the block's data shards.
      std::vector<const uint8_t*> data;
      // Within this loop, data names the shard pointers and hides the string of the same name.
      // They stay valid because shards no longer grows.
      for (int64_t k = 0; k < c.l.InterData; ++k) data.push_back(shards[k].data());
      std::vector<Bytes> parity(c.l.InterParity, Bytes(c.l.ShardSize()));
      std::vector<uint8_t*> pp;
      for (Bytes& p : parity) pp.push_back(p.data());
      ASSERT_TRUE(inter->Encode(data, pp, c.l.ShardSize()));
      for (int64_t p = 0; p < c.l.InterParity; ++p) EXPECT_EQ(parity[p], shards[c.l.InterData + p]);
    }
    // The data frames carry the string, then zeros to the end of the last block.
    Bytes want = data;
    // For 281 bytes in kSmall this pads to 2 * 280 = 560, so leftover bytes in the last block
    // would be noticed.
    want.resize(c.blocks * c.l.BlockPayload(), 0);
    EXPECT_EQ(carried, want);
  }
}

TEST(FecEncode, Refusals) {
  auto bad = Encode({}, Layout{263, 168, 56, 0, 8});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "fec: invalid layout: inter shards must be positive");

  const Bytes one(1);
  // The view claims 2^32 bytes over a one-byte buffer, one more than the length field can express.
  // The size check has to come before any access to the data.
  auto tooLong = Encode(ByteView(one.data(), size_t{1} << 32), kSmall);  // never read
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Is(ErrInvalidLayout));
  EXPECT_EQ(tooLong.error().Message(),
            "fec: invalid layout: payload of 4294967296 bytes does not fit the 32-bit length field");
}

TEST(FecEncode, BuildFrameMatchesEncode) {
  const Bytes data = pattern(200);
  auto frames = Encode(data, kSmall);
  ASSERT_TRUE(frames);
  auto intra = ReedSolomon::New(kSmall.IntraData, kSmall.IntraParity);
  const Frame& f = (*frames)[6];  // a parity frame
  // Index 6 is the second parity frame, as data frames are 0 to 4. Shard, numbers and length go
  // in; header, CRC, intra parity and filler must come out identical.
  auto built = buildFrame(interShard(f.Bytes, kSmall), 0, 6, 200, *intra, kSmall);
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, f.Bytes);
  // A shard of 3 bytes instead of 56 is refused, not padded.
  EXPECT_FALSE(buildFrame(Bytes(3), 0, 6, 200, *intra, kSmall));
}

}  // namespace
}  // namespace ferroglyph::fec
