/*
 * Checks the helpers behind the video commands: parsing comma-separated numbers and rates,
 * resizing grey frames and printing elapsed time. The two parsers are driven by tables in which an
 * empty error text marks a row that must succeed.
 */
#include "cli/video_util.h"

#include <gtest/gtest.h>

namespace ferroglyph::cli {
namespace {

// Blank items are skipped, but a list with nothing else in it is an error. Spaces are trimmed and
// tabs are not. Leading digits are enough, so `30abc` gives 30, and one above INT64_MAX is
// refused, not wrapped.
TEST(ParseInts, Table) {
  struct Case {
    std::string in;
    std::vector<int64_t> want;
    std::string err;
  } cases[] = {
      {" 20, ,26 ", {20, 26}, ""},
      {"20,x", {}, "\"x\" is not a number"},
      {"", {}, "no values given"},
      {",,", {}, "no values given"},
      {"-5,+7,30abc", {-5, 7, 30}, ""},
      {"\t20", {}, "\"\\t20\" is not a number"},
      {"9223372036854775807,-9223372036854775808",
       {INT64_MAX, INT64_MIN}, ""},
      {"9223372036854775808", {}, "\"9223372036854775808\" is not a number"},
      {"-", {}, "\"-\" is not a number"},
  };
  for (const auto& c : cases) {
    auto r = parseInts(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Results are in thousands: `1.5M` gives 1500, and a bare `70` equals `70k`. 1000M is the largest
// rate accepted here.
TEST(ParseRates, Table) {
  struct Case {
    std::string in;
    std::vector<int64_t> want;
    std::string err;
  } cases[] = {
      {"70k, 150K,1.5M,2m", {70, 150, 1500, 2000}, ""},
      {"70,,350", {70, 350}, ""},
      {"0.5k", {}, "\"0.5k\" is not a rate"},
      {"1.2345M", {}, "\"1.2345M\" is not a rate"},
      {"70kb", {}, "\"70kb\" is not a rate"},
      {"-70k", {}, "\"-70k\" is not a rate"},
      {"k", {}, "\"k\" is not a rate"},
      {"0", {}, "\"0\" is not a rate"},
      {"1000M", {1000000}, ""},
      {"1001M", {}, "\"1001M\" is not a rate"},
      {"99999999999k", {}, "\"99999999999k\" is not a rate"},
      {" , ", {}, "no values given"},
  };
  for (const auto& c : cases) {
    auto r = parseRates(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(ResizeFrames, AveragesBoxesAndRepeatsPixels) {
  GreyFrame src(4, 2);
  src.Pix = {0, 10, 20, 30, 40, 50, 60, 70};
  auto down = resizeFrames({src}, 2, 1);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].Pix, (std::vector<uint8_t>{25, 45}));  // (0+10+40+50)/4, (20+30+60+70)/4
  // Twice the width at the same height repeats each pixel once along its row.
  auto up = resizeFrames({src}, 8, 2);
  EXPECT_EQ(up[0].Pix, (std::vector<uint8_t>{0, 0, 10, 10, 20, 20, 30, 30,
                                             40, 40, 50, 50, 60, 60, 70, 70}));
  // A picture with a stride wider than its width reads only its own pixels.
  GreyFrame padded(2, 1);
  // The 255 is padding: (100 + 200) / 2 is 150, while reading all three bytes would give 185.
  padded.Stride = 3;
  padded.Pix = {100, 200, 255};
  EXPECT_EQ(resizeFrames({padded}, 1, 1)[0].Pix, (std::vector<uint8_t>{150}));
}

// Once a larger unit appears, the smaller ones are printed even when zero.
TEST(FormatElapsed, Units) {
  EXPECT_EQ(formatElapsed(0.2), "0s");
  EXPECT_EQ(formatElapsed(42), "42s");
  EXPECT_EQ(formatElapsed(65), "1m5s");
  EXPECT_EQ(formatElapsed(120), "2m0s");
  EXPECT_EQ(formatElapsed(3600), "1h0m0s");
}

}  // namespace
}  // namespace ferroglyph::cli
