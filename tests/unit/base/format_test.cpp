/*
 * Checks the text helpers against tables of exact output: quoting, lists, hex, byte counts,
 * durations and UTF-8 validity.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/bytes.h"

namespace ferroglyph {
namespace {

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hd", R"("hd")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf", R"("\u00a0\u200b\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, ListsAndHex) {
  EXPECT_EQ(FormatList(std::vector<int>{18, 23, 30}), "[18 23 30]");
  EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(HexPrefixed(0x46474c59), "0x46474c59");
  EXPECT_EQ(HexPrefixed(0), "0x0");
}

// The unit is chosen before rounding: 1048575 is still below 1 MiB, so it is shown as 1024.0 KiB.
// PiB is the largest unit, so 2^60 stays 1024.0 PiB.
TEST(Format, HumanBytes) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {-5, "-5 B"},
      {1023, "1023 B"},     {1024, "1.0 KiB"},
      {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},
      {791790, "773.2 KiB"}, {int64_t{1} << 60, "1024.0 PiB"},
      {INT64_MAX, "8192.0 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

// Fractions are cut, not rounded up: 3599.9 stays 59 min 59 s. From an hour on the seconds are
// dropped, so 7325 loses its last 5.
TEST(Format, HumanDuration) {
  struct Case {
    double s;
    const char* want;
  } cases[] = {
      {0, "0 s"},          {59.4, "59 s"},       {60, "1 min 00 s"},
      {3599.9, "59 min 59 s"}, {3600, "1 h 00 min"}, {7325, "2 h 02 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanDuration(c.s), c.want) << c.s;
}

TEST(Format, Utf8AndHex) {
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));  // overlong
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  Bytes b;
  ASSERT_TRUE(HexDecode("00ffA5", b));
  EXPECT_EQ(HexEncode(b), "00ffa5");
  // An odd number of digits is refused, as is a character that is not a hex digit.
  EXPECT_FALSE(HexDecode("abc", b));
  EXPECT_FALSE(HexDecode("zz", b));
}

}  // namespace
}  // namespace ferroglyph
