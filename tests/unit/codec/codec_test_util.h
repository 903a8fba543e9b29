// Helpers shared by the codec tests: codecs of the built-in profiles, random bytes, encoding
// straight into a callback, cells and damage on pictures, resampling and shifting (bars and
// crops come from support/picture.h, which the geometry tests share).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "support/picture.h"

namespace ferroglyph::codec {

// The codec of a built-in profile, without its lead-in and hold: the pictures are the frames in
// order, one each (the lead-in and the hold have tests of their own).
inline std::shared_ptr<const Codec> mustCodec(const std::string& name) {
  auto p = profile::Lookup(name);
  EXPECT_TRUE(p.has_value());
  p->LeadIn = false;
  p->Hold = 1;
  auto c = New(*p);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return *c;
}

inline Bytes randomBytes(int64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(static_cast<size_t>(n));
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// Encodes data, handing each picture to `each` as soon as it is rendered.
inline void encodeEach(const Codec& c, ByteView data,
                       const std::function<void(int, GreyFrame&)>& each) {
  const Status st = c.EncodeTo(data, [&](int i, GreyFrame picture) -> Status {
    each(i, picture);
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

inline std::vector<GreyFrame> encodeAll(const Codec& c, ByteView data) {
  std::vector<GreyFrame> out;
  encodeEach(c, data, [&](int, GreyFrame& p) { out.push_back(std::move(p)); });
  return out;
}

// The pixel rectangle of cell k of the codec's grid.
inline Rect cellRect(const Codec& c, int64_t k) {
  const Rect a = c.Geometry().DataArea();
  const int s = static_cast<int>(c.Geometry().CellSize);
  const int i = static_cast<int>(k / c.Cols()), j = static_cast<int>(k % c.Cols());
  return Rect{a.X0 + j * s, a.Y0 + i * s, a.X0 + (j + 1) * s, a.Y0 + (i + 1) * s};
}

inline void paint(GreyFrame& img, Rect r, uint8_t v) {
  geometry::fill(img, geometry::Point{r.X0, r.Y0}, geometry::Point{r.X1, r.Y1}, v);
}

// Area-averaging resampler: every output pixel is the mean of the source area it covers,
// partly covered source pixels weighted by the share covered.
inline GreyFrame resizeArea(const GreyFrame& src, int w, int h) {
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
      for (const Tap& t : ty[static_cast<size_t>(y)])
        v += t.weight * mid[static_cast<size_t>(t.at) * w + x];
      out.At(x, y) = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return out;
}

// The picture moved by (dx, dy), white where nothing moved in.
inline GreyFrame shifted(const GreyFrame& src, int dx, int dy) {
  GreyFrame out = flat(src.Width, src.Height, 255);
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

// EncodeTo, Add of every picture as it comes, Finish.
inline void roundTrip(const std::string& name) {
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

}  // namespace ferroglyph::codec
