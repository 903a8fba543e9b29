// The expensive codec cases: a full round trip of the archive profile (350 pictures of
// 1920x1080) and pictures rescaled down and up again by area averaging.
#include "codec/codec.h"
#include "codec_test_util.h"

#include <gtest/gtest.h>

namespace ferroglyph::codec {
namespace {

TEST(CodecRoundTrip, Archive) { roundTrip("archive"); }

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

}  // namespace
}  // namespace ferroglyph::codec
