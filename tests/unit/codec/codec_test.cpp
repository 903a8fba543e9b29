#include "codec/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ferroglyph::codec {
namespace {

std::shared_ptr<const Codec> mustCodec(const std::string& name) {
  auto p = profile::Lookup(name);
  EXPECT_TRUE(p.has_value());
  auto c = New(*p);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return *c;
}

Bytes randomBytes(int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(static_cast<size_t>(n));
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// Encodes data, handing each picture to `each` as soon as it is rendered.
void encodeEach(const Codec& c, ByteView data, const std::function<void(int, GreyFrame&)>& each) {
  const Status st = c.EncodeTo(data, [&](int i, GreyFrame picture) -> Status {
    each(i, picture);
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

std::vector<GreyFrame> encodeAll(const Codec& c, ByteView data) {
  std::vector<GreyFrame> out;
  encodeEach(c, data, [&](int, GreyFrame& p) { out.push_back(std::move(p)); });
  return out;
}

// The pixel rectangle of cell k of the codec's grid.
Rect cellRect(const Codec& c, int64_t k) {
  const Rect a = c.Geometry().DataArea();
  const int s = static_cast<int>(c.Geometry().CellSize);
  const int i = static_cast<int>(k / c.Cols()), j = static_cast<int>(k % c.Cols());
  return Rect{a.X0 + j * s, a.Y0 + i * s, a.X0 + (j + 1) * s, a.Y0 + (i + 1) * s};
}

void paint(GreyFrame& img, Rect r, uint8_t v) {
  geometry::fill(img, geometry::Point{r.X0, r.Y0}, geometry::Point{r.X1, r.Y1}, v);
}

// Area-averaging resampler: every output pixel is the mean of the source area it covers,
// partly covered source pixels weighted by the share covered.
GreyFrame resizeArea(const GreyFrame& src, int w, int h) {
  struct Tap {
    int at;
    double weight;
  };
  auto taps = [](int from, int to) {
    std::vector<std::vector<Tap>> t(static_cast<size_t>(to));
    const double scale = static_cast<double>(from) / to;
    for (int o = 0; o < to; ++o) {
      const double a = o * scale, b = (o + 1) * scale;
      for (int s = static_cast<int>(a); s < from && s < b; ++s) {
        const double cover = std::min<double>(b, s + 1) - std::max<double>(a, s);
        if (cover > 0) t[static_cast<size_t>(o)].push_back({s, cover / scale});
      }
    }
    return t;
  };
  const auto tx = taps(src.Width, w), ty = taps(src.Height, h);
  std::vector<double> mid(static_cast<size_t>(w) * static_cast<size_t>(src.Height));
  for (int y = 0; y < src.Height; ++y) {
    for (int x = 0; x < w; ++x) {
      double v = 0;
      for (const Tap& t : tx[static_cast<size_t>(x)]) v += t.weight * src.At(t.at, y);
      mid[static_cast<size_t>(y) * w + x] = v;
    }
  }
  GreyFrame out(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double v = 0;
      for (const Tap& t : ty[static_cast<size_t>(y)]) v += t.weight * mid[static_cast<size_t>(t.at) * w + x];
      out.At(x, y) = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return out;
}

// The picture moved by (dx, dy), white where nothing moved in.
GreyFrame shifted(const GreyFrame& src, int dx, int dy) {
  GreyFrame out(src.Width, src.Height);
  std::fill(out.Pix.begin(), out.Pix.end(), 255);
  for (int y = 0; y < src.Height; ++y) {
    const int sy = y - dy;
    if (sy < 0 || sy >= src.Height) continue;
    for (int x = 0; x < src.Width; ++x) {
      const int sx = x - dx;
      if (sx >= 0 && sx < src.Width) out.At(x, y) = src.At(sx, sy);
    }
  }
  return out;
}

TEST(CodecNew, BuiltInProfilesAgreeOnFrameBytes) {
  for (const profile::Profile& p : profile::All()) {
    auto c = New(p);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    const Codec& k = **c;
    EXPECT_EQ(k.Profile().Name, p.Name);
    EXPECT_EQ(k.Modem().BytesForCells(static_cast<int64_t>(k.Cols()) * k.Rows()), p.RawBytesPerFrame());
    EXPECT_EQ(k.Layout().FrameBytes, p.RawBytesPerFrame());
    EXPECT_EQ(k.FrameCount(0), k.Layout().FramesPerBlock());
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
  EXPECT_EQ(b.error().Message(), "geometry: invalid parameters: margin 3 is too thin to carry a border");
  EXPECT_TRUE(b.error().Is(geometry::ErrInvalidParameters));
}

// EncodeTo, Add of every picture as it comes, Finish.
void roundTrip(const std::string& name) {
  const auto c = mustCodec(name);
  const int64_t block = c->Layout().BlockPayload();
  for (const int64_t n : {int64_t{0}, int64_t{1}, block, block + 1}) {
    SCOPED_TRACE(name + " " + std::to_string(n) + " bytes");
    const Bytes data = randomBytes(n, static_cast<uint32_t>(n));
    Decoder d = c->NewDecoder();
    encodeEach(*c, data, [&](int, GreyFrame& p) { d.Add(p); });
    auto out = d.Finish();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, data);
    EXPECT_EQ(d.Seen(), c->FrameCount(n));
    EXPECT_EQ(d.Unreadable(), 0);
    EXPECT_EQ(d.Discarded(), 0);
    EXPECT_EQ(d.Stats().Accepted, d.Seen());
  }
}

TEST(CodecRoundTrip, Social) { roundTrip("social"); }
TEST(CodecRoundTrip, SocialHD) { roundTrip("social-hd"); }
TEST(CodecRoundTrip, Archive) { roundTrip("archive"); }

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
  GreyFrame blank(1080, 1920);
  std::fill(blank.Pix.begin(), blank.Pix.end(), 128);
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
    const size_t before = d.Readings().size();
    d.Add(p);
    if (d.Readings().size() != before + 1) {
      ++reframed;
      return;
    }
    const fec::ReadFrame& r = d.Readings()[before];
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
  EXPECT_GT(headerless, 0);  // some pictures had all three header copies hit
  EXPECT_LE(d.Stats().Corrupt, reframed);  // erased cells never leave a frame corrupt
  EXPECT_EQ(d.Discarded(), headerless);
}

// Inverts three cells of the frame's inter shard, away from the intra shards that the
// decoder's second attempt erases when every confidence is equal.
void swapThreeCells(const Codec& c, GreyFrame& p, uint32_t seed) {
  const int64_t parity = c.Layout().IntraParity * c.Layout().IntraShardSize();
  const int64_t first = (39 + parity + 4) * 8, last = (c.Layout().UsedFrameBytes() - 1) * 8;
  std::mt19937 rng(seed);
  std::set<int64_t> hit;
  while (hit.size() < 3) hit.insert(first + static_cast<int64_t>(rng() % static_cast<uint32_t>(last - first)));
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
      if (hit) swapThreeCells(*c, p, static_cast<uint32_t>(i));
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
      EXPECT_EQ(out.error().Message(),
                "fec: too many frames lost to reconstruct: block 0 has 23 of the 24 frames it needs");
    }
  }
}

TEST(CodecDamage, RescaledAndShiftedPictures) {
  struct Case {
    std::string name;
    int w, h, dx, dy;
  };
  // The bottom of a platform's rendition ladder for "social", 426p for "social-hd".
  for (const Case& k : {Case{"social", 144, 256, 3, -2}, Case{"social-hd", 240, 426, -2, 4}}) {
    SCOPED_TRACE(k.name);
    const auto c = mustCodec(k.name);
    const Bytes data = randomBytes(c->Layout().BlockPayload() / 3, 15);
    Decoder d = c->NewDecoder();
    encodeEach(*c, data, [&](int, GreyFrame& p) {
      const GreyFrame small = resizeArea(p, k.w, k.h);
      d.Add(shifted(resizeArea(small, p.Width, p.Height), k.dx, k.dy));
    });
    auto out = d.Finish();
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, data);
    EXPECT_EQ(d.Unreadable(), 0);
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
  const int64_t shardStart = fec::HeaderSize + 4;  // first inter-shard byte of a data frame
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

}  // namespace
}  // namespace ferroglyph::codec
