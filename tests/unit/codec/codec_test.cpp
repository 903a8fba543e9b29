#include "codec/codec.h"
#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ferroglyph::codec {
namespace {

TEST(CodecNew, BuiltInProfilesAgreeOnFrameBytes) {
  for (const profile::Profile& p : profile::All()) {
    auto c = New(p);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    const Codec& k = **c;
    EXPECT_EQ(k.Profile().Name, p.Name);
    EXPECT_EQ(k.Modem().BytesForCells(static_cast<int64_t>(k.Cols()) * k.Rows()),
              p.RawBytesPerFrame());
    EXPECT_EQ(k.Layout().FrameBytes, p.RawBytesPerFrame());
    // An empty string takes one block, one more with a lead-in, each picture Hold frames long.
    EXPECT_EQ(k.FrameCount(0), k.Layout().FramesPerBlock() * (p.LeadIn ? 2 : 1) * p.Hold);
  }
}

TEST(CodecNew, RefusesBadProfiles) {
  auto base = profile::Lookup("archive");
  ASSERT_TRUE(base.has_value());
  profile::Profile levels = *base;
  levels.Levels = 3;
  auto a = New(levels);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "profile \"archive\": 3 amplitude levels, expected 2, 4 or 16");

  profile::Profile thin = *base;  // a valid profile whose margin cannot carry a border
  thin.Margin = 3;
  ASSERT_TRUE(thin.Validate().has_value());
  auto b = New(thin);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(),
            "geometry: invalid parameters: margin 3 is too thin to carry a border");
  EXPECT_TRUE(b.error().Is(geometry::ErrInvalidParameters));
}

TEST(CodecRoundTrip, Social) { roundTrip("social"); }
TEST(CodecRoundTrip, SocialHD) { roundTrip("social-hd"); }

TEST(CodecEncodeTo, SinkErrorStopsTheEncoding) {
  const auto c = mustCodec("social");
  const Error kind = Error::Kind("sink: full");
  int calls = 0;
  const Status st = c->EncodeTo(Bytes(10, 1), [&](int i, GreyFrame p) -> Status {
    ++calls;
    EXPECT_EQ(i, calls - 1);
    EXPECT_EQ(p.Width, 1080);
    EXPECT_EQ(p.Height, 1920);
    if (i == 5) return Fail(Wrapf(kind, "{}: frame {}", i));
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "sink: full: frame 5");
  EXPECT_TRUE(st.error().Is(kind));
  EXPECT_EQ(calls, 6);
}

TEST(CodecDecoder, BlankPicturesAreUnreadable) {
  const auto c = mustCodec("social");
  Decoder d = c->NewDecoder();
  const GreyFrame blank = flat(1080, 1920, 128);
  for (int i = 0; i < 3; ++i) d.Add(blank);
  d.Add(GreyFrame(5, 5));
  d.Add(GreyFrame());
  EXPECT_EQ(d.Seen(), 5);
  EXPECT_EQ(d.Unreadable(), 5);
  auto out = d.Finish();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "codec: none of the 5 frames seen were readable");
  EXPECT_EQ(d.Discarded(), 0);
}

TEST(CodecDecoder, SocialReframings) {
  const auto c = mustCodec("social");
  const Decoder d = c->NewDecoder();
  struct Case {
    Rect located;
    std::vector<Rect> want;
  };
  const std::vector<Case> cases = {
      {{30, 30, 1020, 1890}, {{0, 30, 1020, 1890}, {30, 30, 1050, 1890}}},  // a column short
      {{30, 30, 1050, 1860}, {{30, 0, 1050, 1860}, {30, 30, 1050, 1890}}},  // a row short
      {{30, 30, 1035, 1890}, {}},                                           // half a column
      {{30, 30, 1050, 1890}, {}},                                           // the exact area
      {{30, 30, 990, 1890}, {}},                                            // two columns
      {{30, 30, 30, 1890}, {}},                                             // empty
  };
  for (const Case& k : cases) {
    EXPECT_EQ(d.reframings(k.located), k.want)
        << k.located.X0 << "," << k.located.Y0 << "-" << k.located.X1 << "," << k.located.Y1;
  }
}

TEST(CodecEncodeTo, LeadInShowsTheFirstBlockTwice) {
  for (const std::string name : {"social", "social-hd"}) {
    SCOPED_TRACE(name);
    auto p = profile::Lookup(name);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE(p->LeadIn);  // the platform profiles carry one
    p->Hold = 1;
    const auto c = New(*p);
    ASSERT_TRUE(c.has_value());
    const fec::Layout l = (*c)->Layout();
    const size_t fpb = static_cast<size_t>(l.FramesPerBlock());
    const Bytes data = randomBytes(l.BlockPayload() + 100, 21);  // two blocks
    const std::vector<GreyFrame> pictures = encodeAll(**c, data);
    ASSERT_EQ(static_cast<int64_t>(pictures.size()), (*c)->FrameCount(data.size()));
    ASSERT_EQ(pictures.size(), 3 * fpb);
    for (size_t k = 0; k < fpb; ++k) {
      ASSERT_EQ(pictures[k].Pix, pictures[fpb + k].Pix) << "picture " << k;
    }
    EXPECT_NE(pictures[fpb].Pix, pictures[2 * fpb].Pix);
    // Read as a starved encoder leaves it: the lead-in's pictures alone stand for block 0.
    Decoder d = (*c)->NewDecoder();
    for (size_t k = 0; k < pictures.size(); ++k) {
      if (k < fpb || k >= 2 * fpb) d.Add(pictures[k]);
    }
    auto out = d.Finish();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, data);
    EXPECT_EQ(d.Discarded(), 0);
  }
}

TEST(CodecDamage, MissingParityWorthOfFramesPerBlock) {
  for (const std::string name : {"social", "social-hd"}) {
    SCOPED_TRACE(name);
    const auto c = mustCodec(name);
    const fec::Layout l = c->Layout();
    const Bytes data = randomBytes(l.BlockPayload() + l.BlockPayload() / 2, 11);
    // Block 0 loses its first InterParity data frames, block 1 a random choice of frames.
    std::vector<int> order(static_cast<size_t>(l.FramesPerBlock()));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    std::set<int> dropped;
    for (int k = 0; k < l.InterParity; ++k) {
      dropped.insert(k);
      dropped.insert(static_cast<int>(l.FramesPerBlock()) + order[static_cast<size_t>(k)]);
    }
    Decoder d = c->NewDecoder();
    encodeEach(*c, data, [&](int i, GreyFrame& p) {
      if (!dropped.contains(i)) d.Add(p);
    });
    auto out = d.Finish();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, data);
    EXPECT_EQ(d.Seen(), 2 * l.FramesPerBlock() - 2 * l.InterParity);
  }
}

TEST(CodecDamage, ReversedAndDuplicatedPictures) {
  const auto c = mustCodec("social");
  const Bytes data = randomBytes(c->Layout().BlockPayload() + 500, 12);
  std::vector<GreyFrame> pictures = encodeAll(*c, data);
  ASSERT_EQ(pictures.size(), 64u);
  Decoder d = c->NewDecoder();
  for (size_t k = pictures.size(); k-- > 0;) {
    d.Add(pictures[k]);
    if (k % 3 == 0) d.Add(pictures[k]);
  }
  auto out = d.Finish();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, data);
  EXPECT_EQ(d.Seen(), 64 + 22);
  EXPECT_EQ(d.Stats().Accepted, 64);
  EXPECT_EQ(d.Discarded(), 0);
}

TEST(CodecDamage, MidGreyPaintIsErasedAndRepaired) {
  const auto c = mustCodec("social");
  const Bytes data = randomBytes(c->Layout().BlockPayload() * 2, 13);
  const int64_t cells = static_cast<int64_t>(c->Cols()) * c->Rows();
  Decoder d = c->NewDecoder();
  // Pictures located exactly give one reading each; a picture whose edge row or column of
  // cells happens to be mostly dark is located one cell short and read again speculatively.
  int64_t headerless = 0, reframed = 0;
  encodeEach(*c, data, [&](int i, GreyFrame& p) {
    std::mt19937 rng(static_cast<uint32_t>(1000 + i));
    std::set<int64_t> hit;
    while (hit.size() < 40) hit.insert(static_cast<int64_t>(rng() % static_cast<uint32_t>(cells)));
    for (int64_t k : hit) paint(p, cellRect(*c, k), 128);
    d.Add(p);
    const auto located = geometry::Locate(p);
    ASSERT_TRUE(located.has_value());
    if (!d.reframings(*located).empty()) {
      ++reframed;
      return;
    }
    const fec::ReadFrame& r = d.Readings().front();
    ASSERT_FALSE(r.Speculative);
    for (int64_t k : hit) {
      if (k / 8 < static_cast<int64_t>(r.Confidence.size())) {
        EXPECT_LT(r.Confidence[static_cast<size_t>(k / 8)], 0.01) << "cell " << k;
      }
    }
    if (!fec::parseHeader(r.Bytes).Found) ++headerless;
  });
  auto out = d.Finish();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, data);
  EXPECT_GT(headerless, 0);                // some pictures had all three header copies hit
  EXPECT_LE(d.Stats().Corrupt, reframed);  // erased cells never leave a frame corrupt
  EXPECT_EQ(d.Discarded(), headerless);
}

// Inverts `count` cells of the frame's inter shard, away from the intra shards that the
// decoder's second attempt erases when every confidence is equal. The decoder corrects a few
// wrong symbols that it reads with full confidence; 40 are beyond the intra code.
void swapCells(const Codec& c, GreyFrame& p, uint32_t seed, size_t count) {
  const int64_t parity = c.Layout().IntraParity * c.Layout().IntraShardSize();
  const int64_t first = (39 + parity + 4) * 8, last = (c.Layout().UsedFrameBytes() - 1) * 8;
  std::mt19937 rng(seed);
  std::set<int64_t> hit;
  while (hit.size() < count)
    hit.insert(first + static_cast<int64_t>(rng() % static_cast<uint32_t>(last - first)));
  for (int64_t k : hit) {
    const Rect r = cellRect(c, k);
    paint(p, r, static_cast<uint8_t>(255 - p.At(r.X0, r.Y0)));
  }
}

TEST(CodecDamage, SwappedCellsInUpToEightFramesPerBlock) {
  const auto c = mustCodec("social");
  const fec::Layout l = c->Layout();
  const Bytes data = randomBytes(l.BlockPayload() * 2, 14);
  for (const int damaged : {8, 9}) {
    SCOPED_TRACE(damaged);
    Decoder d = c->NewDecoder();
    encodeEach(*c, data, [&](int i, GreyFrame& p) {
      const int64_t inBlock = i % l.FramesPerBlock();
      const bool hit = (inBlock * 5) % l.FramesPerBlock() < damaged;  // spread over the block
      if (hit) swapCells(*c, p, static_cast<uint32_t>(i), 40);
      d.Add(p);
    });
    auto out = d.Finish();
    EXPECT_EQ(d.Stats().Corrupt, 2 * damaged);
    EXPECT_EQ(d.Discarded(), 2 * damaged);
    if (damaged <= l.InterParity) {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(*out, data);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(out.error().Is(fec::ErrTooManyFramesLost));
      EXPECT_EQ(
          out.error().Message(),
          "fec: too many frames lost to reconstruct: block 0 has 23 of the 24 frames it needs");
    }
  }
}

TEST(CodecDamage, AreaOneColumnShortIsRescued) {
  // Data chosen so that the first column of cells of frame 0 is mostly black: the locator
  // takes it for border, and only the speculative reading one column to the left is right.
  const auto c = mustCodec("social");
  const fec::Layout l = c->Layout();
  Bytes sequence(static_cast<size_t>(l.FrameBytes), 0);
  modem::Whiten(sequence);  // what whitening XORs onto every frame byte
  Bytes data = randomBytes(l.BlockPayload(), 16);
  const int64_t shardStart = fec::kHeaderSize + 4;  // first inter-shard byte of a data frame
  for (int64_t i = 0; i < c->Rows(); ++i) {
    const int64_t bit = i * c->Cols();
    const int64_t byte = bit / 8;
    if (byte < shardStart || byte >= shardStart + l.ShardSize()) continue;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    uint8_t& b = data[static_cast<size_t>(byte - shardStart)];
    b = static_cast<uint8_t>((b & ~mask) | (sequence[static_cast<size_t>(byte)] & mask));
  }
  auto frames = fec::Encode(data, l);
  ASSERT_TRUE(frames.has_value());
  std::vector<GreyFrame> pictures = encodeAll(*c, data);
  auto located = geometry::Locate(pictures[0]);
  ASSERT_TRUE(located.has_value());
  ASSERT_EQ(*located, (Rect{60, 30, 1050, 1890}));

  Decoder one = c->NewDecoder();
  one.Add(pictures[0]);
  ASSERT_EQ(one.Readings().size(), 3u);
  EXPECT_FALSE(one.Readings()[0].Speculative);
  EXPECT_NE(one.Readings()[0].Bytes, (*frames)[0].Bytes);
  EXPECT_TRUE(one.Readings()[1].Speculative);  // grown one column to the left: the frame
  EXPECT_EQ(one.Readings()[1].Bytes, (*frames)[0].Bytes);
  EXPECT_TRUE(one.Readings()[2].Speculative);
  EXPECT_EQ(one.Unreadable(), 0);

  Decoder d = c->NewDecoder();
  for (const GreyFrame& p : pictures) d.Add(p);
  auto out = d.Finish();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, data);
  EXPECT_GE(d.Stats().Rescued, 1);
  EXPECT_EQ(d.Discarded(), 0);
}

TEST(CodecDamage, BarsAndCrops) {
  struct Case {
    std::string name;
    std::string profile;
    std::function<GreyFrame(const GreyFrame&)> damage;
    bool locatable = false;  // the specified location reads these pictures already
  };
  const std::vector<Case> cases = {
      {"social pillarboxed into 1920x1080, black", "social",
       [](const GreyFrame& p) { return padded(resizeArea(p, 608, 1080), 656, 0, 656, 0, 0); }},
      {"social pillarboxed into 1920x1080, grey", "social",
       [](const GreyFrame& p) { return padded(resizeArea(p, 608, 1080), 656, 0, 656, 0, 128); }},
      {"archive letterboxed into 4:3", "archive",
       [](const GreyFrame& p) { return padded(p, 0, 180, 0, 180, 16); }, true},
      {"social with bars on four sides", "social",
       [](const GreyFrame& p) { return padded(resizeArea(p, 540, 960), 370, 160, 370, 160, 100); }},
      {"social cropped 1% per side", "social",
       [](const GreyFrame& p) { return cropped(p, 11, 19, 11, 19); }},
      {"social cropped 2% per side", "social",
       [](const GreyFrame& p) { return cropped(p, 22, 38, 22, 38); }},
      {"social-hd cropped 2% per side", "social-hd",
       [](const GreyFrame& p) { return cropped(p, 22, 38, 22, 38); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto c = mustCodec(k.profile);
    const int64_t n = k.profile == "archive" ? 1000 : c->Layout().BlockPayload() / 3;
    const Bytes data = randomBytes(n, 41);
    Decoder d = c->NewDecoder();
    int64_t locatable = 0;
    encodeEach(*c, data, [&](int, GreyFrame& p) {
      const GreyFrame damaged = k.damage(p);
      if (geometry::Locate(damaged)) ++locatable;
      d.Add(damaged);
    });
    EXPECT_EQ(locatable, k.locatable ? c->FrameCount(n) : 0);
    auto out = d.Finish();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, data);
    EXPECT_EQ(d.Unreadable(), 0);
    EXPECT_EQ(d.Discarded(), 0);
  }
}

TEST(CodecDamage, WrongGuessesNeverGiveWrongData) {
  // Crops far beyond what the margins allow cut whole rows and columns of cells away: the
  // guesses land wherever they land, and only frames whose checksums pass are used.
  const auto c = mustCodec("social");
  const Bytes data = randomBytes(c->Layout().BlockPayload(), 42);
  for (const int cut : {45, 60, 75}) {
    SCOPED_TRACE(cut);
    Decoder d = c->NewDecoder();
    encodeEach(*c, data, [&](int, GreyFrame& p) { d.Add(cropped(p, cut, cut, cut / 2, cut)); });
    auto out = d.Finish();
    if (out.has_value()) {
      EXPECT_EQ(*out, data);
    } else {
      EXPECT_TRUE(out.error().Is(fec::ErrTooManyFramesLost) ||
                  out.error().Is(fec::ErrNoReadableFrames) ||
                  out.error().Message().starts_with("codec: none of the"))
          << out.error().Message();
    }
    EXPECT_LE(d.Stats().Accepted, c->Layout().FramesPerBlock());
    EXPECT_EQ(d.Stats().Inconsistent, 0);
  }
}

TEST(CodecDecoder, RepeatedPicturesHoldNoMoreMemory) {
  const auto c = mustCodec("social");
  const fec::Layout l = c->Layout();
  // A whole block of string, so that no frame is implied by the length alone.
  const Bytes data = randomBytes(l.BlockPayload(), 43);
  std::vector<GreyFrame> pictures = encodeAll(*c, data);
  Decoder d = c->NewDecoder();
  // A static video: one picture over and over holds one frame's shard.
  for (int i = 0; i < 300; ++i) d.Add(pictures[0]);
  EXPECT_EQ(d.HeldBytes(), l.ShardSize());
  // A picture that is corrupt on its own, over and over: one merged reading waits for it.
  GreyFrame bad = pictures[1];
  swapCells(*c, bad, 7, 40);
  for (int i = 0; i < 300; ++i) d.Add(bad);
  EXPECT_EQ(d.HeldBytes(), l.ShardSize() + 2 * l.FrameBytes);
  // Once the frame is read well, the waiting reading goes.
  for (const GreyFrame& p : pictures) d.Add(p);
  EXPECT_EQ(d.HeldBytes(), l.FramesPerBlock() * l.ShardSize());
  auto out = d.Finish();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, data);
  EXPECT_EQ(d.Stats().Accepted, l.FramesPerBlock());
  EXPECT_EQ(d.Stats().Corrupt, 300);
  EXPECT_EQ(d.Seen(), 600 + l.FramesPerBlock());
}

TEST(CodecDecoder, RepeatedDamagedPicturesAreCombined) {
  // Mid-grey over one cell of 100 of the frame's 224 intra shards: more than the 56 that the
  // intra code can erase, so each picture alone is lost; two pictures of the same frame with
  // different damage together are enough.
  const auto c = mustCodec("social");
  const fec::Layout l = c->Layout();
  const Bytes data = randomBytes(l.BlockPayload(), 44);
  std::vector<GreyFrame> pictures = encodeAll(*c, data);
  auto damaged = [&](uint32_t seed) {
    GreyFrame p = pictures[0];
    std::mt19937 rng(seed);
    std::set<int64_t> bytes;
    while (bytes.size() < 100) bytes.insert(fec::kHeaderSize + rng() % 224);
    for (const int64_t b : bytes) paint(p, cellRect(*c, b * 8 + rng() % 8), 128);
    return p;
  };
  struct Case {
    std::string name;
    std::vector<uint32_t> seeds;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"one damaged picture", {1}, false},
      {"the same damage twice", {1, 1}, false},
      {"two different damages", {1, 2}, true},
  };
  // Some clean pictures of this block read one cell short and count as corrupt on their own.
  Decoder clean = c->NewDecoder();
  for (size_t i = 1; i < pictures.size(); ++i) clean.Add(pictures[i]);
  ASSERT_TRUE(clean.Finish().has_value());
  const int64_t base = clean.Stats().Corrupt;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Decoder d = c->NewDecoder();
    for (const uint32_t seed : k.seeds) d.Add(damaged(seed));
    EXPECT_EQ(d.HeldBytes(), k.placed ? l.ShardSize() : 2 * l.FrameBytes);
    for (size_t i = 1; i < pictures.size(); ++i) d.Add(pictures[i]);
    auto out = d.Finish();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, data);
    EXPECT_EQ(d.Stats().Accepted, l.FramesPerBlock() - (k.placed ? 0 : 1));
    EXPECT_EQ(d.Stats().Corrupt - base,
              static_cast<int64_t>(k.seeds.size()) - (k.placed ? 1 : 0));
  }
}

TEST(CodecDamage, FewConfidentErrorsAreCorrected) {
  // Cells read wrong with full confidence are not erased; the intra code finds them as long as
  // twice their number fits in its parity. Beyond that the frame is corrupt, never wrong.
  const auto c = mustCodec("social");
  const fec::Layout l = c->Layout();
  const Bytes data = randomBytes(l.BlockPayload(), 45);
  for (const size_t swapped : {size_t{3}, size_t{20}, size_t{40}}) {
    SCOPED_TRACE(swapped);
    Decoder d = c->NewDecoder();
    encodeEach(*c, data, [&](int i, GreyFrame& p) {
      if (i % 2 == 0) swapCells(*c, p, static_cast<uint32_t>(i), swapped);
      d.Add(p);
    });
    auto out = d.Finish();
    if (swapped <= 20) {
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(*out, data);
      EXPECT_EQ(d.Stats().Accepted, l.FramesPerBlock());
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(d.Stats().Corrupt, l.FramesPerBlock() / 2);
    }
  }
}

}  // namespace
}  // namespace ferroglyph::codec
