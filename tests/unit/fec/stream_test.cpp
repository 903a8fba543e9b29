// Encoding a few blocks at a time and handing the string over block by block: the same frames,
// bytes and counters as the whole-string forms, with only the blocks at hand held.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fec/detail.h"
#include "fec_test_util.h"

namespace ferroglyph::fec {
namespace {

TEST(FecEncoder, PassesOfBlocksGiveTheFramesOfEncode) {
  struct Case {
    const char* what;
    Layout l;
    size_t n;
    int64_t perPass;
  };
  const Case cases[] = {
      {"empty string", kSmall, 0, 1},
      {"one block, one pass", kSmall, 280, 1},
      {"short last block, one block a pass", kSmall, 280 * 3 + 17, 1},
      {"short last block, two blocks a pass", kSmall, 280 * 3 + 17, 2},
      {"whole string in one pass", kSmall, 280 * 4, 4},
      {"social, three blocks a pass", kSocial, 3936 * 7 + 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = pattern(c.n, 3);
    auto whole = Encode(data, c.l);
    ASSERT_TRUE(whole);
    auto enc = Encoder::New(c.l, static_cast<int64_t>(c.n));
    ASSERT_TRUE(enc);
    std::vector<Frame> got;
    const int64_t per = c.l.BlockPayload();
    for (int64_t first = 0; first < enc->Blocks(); first += c.perPass) {
      const int64_t count = std::min(c.perPass, enc->Blocks() - first);
      const size_t from = static_cast<size_t>(first * per);
      const size_t to = std::min(c.n, static_cast<size_t>((first + count) * per));
      auto frames = enc->EncodeBlocks(first, count, ByteView(data.data() + from, to - from));
      ASSERT_TRUE(frames) << frames.error().Message();
      for (Frame& f : *frames) got.push_back(std::move(f));
    }
    ASSERT_EQ(got.size(), whole->size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].Block, (*whole)[i].Block);
      ASSERT_EQ(got[i].Shard, (*whole)[i].Shard);
      ASSERT_EQ(got[i].Bytes, (*whole)[i].Bytes) << "frame " << i;
    }
  }
}

TEST(FecEncoder, Refusals) {
  auto tooLong = Encoder::New(kSmall, int64_t{1} << 32);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Is(ErrInvalidLayout));
  EXPECT_EQ(tooLong.error().Message(),
            "fec: invalid layout: payload of 4294967296 bytes does not fit the 32-bit length field");
  auto bad = Encoder::New(Layout{263, 168, 56, 0, 8}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "fec: invalid layout: inter shards must be positive");

  auto enc = Encoder::New(kSmall, 300);  // two blocks, the second holding 20 bytes
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->Blocks(), 2);
  const Bytes data = pattern(300, 3);
  auto past = enc->EncodeBlocks(1, 2, ByteView(data.data() + 280, 20));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(), "fec: blocks 1 to 3 of 2 asked for");
  auto shortData = enc->EncodeBlocks(1, 1, ByteView(data.data() + 280, 19));
  ASSERT_FALSE(shortData);
  EXPECT_EQ(shortData.error().Message(), "fec: 19 bytes given for blocks 1 to 2, expected 20");
}

// One reading offered to both assemblers.
struct Offer {
  Bytes bytes;
  std::vector<double> conf;
  ReadingKind kind = ReadingKind::Straight;
};

std::vector<Offer> offers(ByteView data, const Layout& l) {
  std::vector<Offer> out;
  for (ReadFrame& f : readings(data, l)) {
    out.push_back(Offer{std::move(f.Bytes), std::move(f.Confidence), ReadingKind::Straight});
  }
  return out;
}

// Appends what the assembler hands over to `to`.
void collectInto(Assembler& a, Bytes& to) {
  a.StreamTo([&to](ByteView b) -> Status {
    to.insert(to.end(), b.begin(), b.end());
    return {};
  });
}

// Garbles enough confident bytes that neither the reading nor its repair passes the CRC.
Offer garbled(Offer o) {
  for (size_t i = 39; i < o.bytes.size(); i += 3) o.bytes[i] ^= 0x5a;
  return o;
}

TEST(FecAssemblerStream, SameBytesAndCountersAsKeepingTheString) {
  const int64_t fpb = kSmall.FramesPerBlock();
  struct Case {
    const char* what;
    size_t n;
    // Builds the readings from the clean ones, in the order offered.
    std::function<std::vector<Offer>(const std::vector<Offer>&)> arrange;
    const char* err;  // empty: decodes
  };
  const Case cases[] = {
      {"in order", 280 * 3 + 100, [](const std::vector<Offer>& rs) { return rs; }, ""},
      {"reversed", 280 * 3 + 100,
       [](const std::vector<Offer>& rs) { return std::vector<Offer>(rs.rbegin(), rs.rend()); }, ""},
      {"data frames lost, damaged and repeated", 280 * 3 + 100,
       [fpb](const std::vector<Offer>& rs) {
         std::vector<Offer> out;
         for (size_t i = 0; i < rs.size(); ++i) {
           const int64_t k = static_cast<int64_t>(i) % fpb;
           if (k == 0) continue;                          // lost
           if (k == 1) out.push_back(garbled(rs[i]));     // damaged
           if (k == 2) out.push_back(rs[i]);              // repeated
           out.push_back(rs[i]);
         }
         // Late repeats of blocks handed over long ago, and a speculative reading.
         out.push_back(rs[1]);
         out.push_back(rs[static_cast<size_t>(fpb)]);
         Offer spec = rs[0];
         spec.kind = ReadingKind::Speculative;
         out.push_back(spec);
         out.push_back(garbled(rs[0]));
         return out;
       },
       ""},
      {"the second block short", 280 * 3 + 100,
       [fpb](const std::vector<Offer>& rs) {
         std::vector<Offer> out;
         for (size_t i = 0; i < rs.size(); ++i) {
           if (static_cast<int64_t>(i) / fpb == 1 && static_cast<int64_t>(i) % fpb < 4) continue;
           out.push_back(rs[i]);
         }
         return out;
       },
       "fec: too many frames lost to reconstruct: block 1 has 4 of the 5 frames it needs"},
      {"padding frames of the last block never read", 280 + 10,
       [fpb](const std::vector<Offer>& rs) {
         std::vector<Offer> out(rs.begin(), rs.begin() + fpb + 1);
         out.push_back(rs[static_cast<size_t>(fpb) + 3]);  // a padding frame, read late
         out.push_back(rs[static_cast<size_t>(fpb) + 3]);
         return out;
       },
       ""},
      {"nothing readable", 100, [](const std::vector<Offer>& rs) { return std::vector<Offer>{garbled(rs[0])}; },
       "fec: no readable frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = pattern(c.n, 11);
    const std::vector<Offer> rs = c.arrange(offers(data, kSmall));
    auto kept = Assembler::New(kSmall);
    auto streamed = Assembler::New(kSmall);
    ASSERT_TRUE(kept && streamed);
    Bytes handed;
    collectInto(*streamed, handed);
    int64_t mostHeld = 0;
    for (const Offer& o : rs) {
      EXPECT_EQ(streamed->Add(o.bytes, o.conf, o.kind), kept->Add(o.bytes, o.conf, o.kind));
      mostHeld = std::max(mostHeld, streamed->HeldBytes());
    }
    auto whole = kept->Finish();
    auto done = streamed->Finish();
    EXPECT_EQ(streamed->Counters(), kept->Counters());
    if (*c.err) {
      ASSERT_FALSE(whole);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Message(), c.err);
      EXPECT_EQ(whole.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(whole) << whole.error().Message();
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_TRUE(done->empty());
    EXPECT_EQ(*whole, data);
    EXPECT_EQ(handed, data);
    if (std::string(c.what) == "in order") {
      // Handed over as each block completes: never more than one block's frames held.
      EXPECT_LE(mostHeld, fpb * kSmall.ShardSize());
      EXPECT_EQ(streamed->HeldBytes(), 0);
    }
  }
}

TEST(FecAssemblerStream, ASinkErrorStopsTheHandingOver) {
  const Bytes data = pattern(280 * 3, 5);
  const std::vector<Offer> rs = offers(data, kSmall);
  auto a = Assembler::New(kSmall);
  ASSERT_TRUE(a);
  int pieces = 0;
  a->StreamTo([&](ByteView) -> Status {
    if (++pieces == 7) return Fail(Errorf("write out.fgly: no space left on device"));
    return {};
  });
  for (const Offer& o : rs) a->Add(o.bytes, o.conf, o.kind);
  EXPECT_EQ(pieces, 7) << "nothing is handed over after the failure";
  auto done = a->Finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "write out.fgly: no space left on device");
  EXPECT_EQ(a->Counters().Accepted, static_cast<int64_t>(rs.size()));
}

}  // namespace
}  // namespace ferroglyph::fec

namespace ferroglyph::fec {
namespace {

// A picture put together from two neighbours: the header rows of one and the cells of another.
Offer mixed(const Offer& header, const Offer& body) {
  Offer o = body;
  std::copy_n(header.bytes.begin(), kHeaderSize, o.bytes.begin());
  return o;
}

TEST(FecAssemblerStream, ReadingsWhoseHeaderIsANeighboursNeverPlaceTheWrongShard) {
  // Every frame shown twice, as a held picture is, with mixed pictures where a rate-starved
  // encoder draws them: they pass their own checksum under a header that is not theirs.
  struct Case {
    const char* what;
    int64_t at;      // the frame (of the whole string) whose readings the mixed ones join
    bool before;     // the mixed readings come before the frame's own, else after them
    int64_t header;  // the frame whose header they show, relative to `at`
    int64_t body;    // the frame whose cells they show, relative to `at`
    int copies;
    int64_t inconsistent;  // readings refused, the pair's first one included
  };
  const Case cases[] = {
      {"the next frame's header over this frame's cells, first", 3, true, 0, -1, 1, 3},
      {"this frame's header left over the next frame's cells", 2, false, 0, 1, 2, 3},
      {"the header completes a block before its own frame comes", 4, true, 0, -1, 1, 3},
      {"in the second block, after a handed-over first", 8 + 2, true, 0, -1, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = pattern(280 * 2, 17);
    const std::vector<Offer> rs = offers(data, kSmall);
    std::vector<Offer> seq;
    for (int64_t i = 0; i < static_cast<int64_t>(rs.size()); ++i) {
      const auto add = [&] {
        for (int n = 0; n < c.copies; ++n) {
          seq.push_back(mixed(rs[static_cast<size_t>(c.at + c.header)],
                              rs[static_cast<size_t>(c.at + c.body)]));
        }
      };
      if (i == c.at && c.before) add();
      seq.push_back(rs[static_cast<size_t>(i)]);
      seq.push_back(rs[static_cast<size_t>(i)]);
      if (i == c.at && !c.before) add();
    }
    auto kept = Assembler::New(kSmall);
    auto streamed = Assembler::New(kSmall);
    ASSERT_TRUE(kept && streamed);
    Bytes handed;
    collectInto(*streamed, handed);
    for (const Offer& o : seq) {
      kept->Add(o.bytes, o.conf, o.kind);
      streamed->Add(o.bytes, o.conf, o.kind);
    }
    auto whole = kept->Finish();
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(*whole, data);
    ASSERT_TRUE(streamed->Finish());
    EXPECT_EQ(handed, data);
    EXPECT_EQ(kept->Counters().Inconsistent, c.inconsistent);
    EXPECT_EQ(kept->Counters().Accepted, static_cast<int64_t>(rs.size()) - 1);
  }
}

}  // namespace
}  // namespace ferroglyph::fec
