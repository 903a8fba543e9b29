#include "modem/modem.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferroglyph::modem {
namespace {

Modem mustNew(int levels) {
  auto m = New(levels);
  EXPECT_TRUE(m.has_value()) << m.error().Message();
  return *m;
}

TEST(ModemNew, LevelCounts) {
  struct Case {
    int levels, bits;
  };
  for (const Case c : {Case{2, 1}, Case{4, 2}, Case{16, 4}}) {
    const Modem m = mustNew(c.levels);
    EXPECT_EQ(m.Levels(), c.levels);
    EXPECT_EQ(m.BitsPerCell(), c.bits);
  }
  for (const int bad : {0, 1, 3, 8, 256, -4}) {
    const auto m = New(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_TRUE(m.error().Is(ErrUnsupportedLevels));
    EXPECT_EQ(m.error().Message(),
              fmt::format("modem: unsupported level count: {}, expected 2, 4 or 16", bad));
  }
}

TEST(ModemAmplitude, LevelsAreEvenlySpaced) {
  const Modem m2 = mustNew(2), m4 = mustNew(4), m16 = mustNew(16);
  EXPECT_EQ(m2.Amplitude(0), 0);
  EXPECT_EQ(m2.Amplitude(1), 255);
  EXPECT_EQ(m2.Amplitude(3), 255);  // only the symbol's own bits count
  const std::vector<int> four = {0, 85, 170, 255};
  for (int s = 0; s < 4; ++s) EXPECT_EQ(m4.Amplitude(static_cast<uint8_t>(s)), four[s]);
  for (int s = 0; s < 16; ++s) EXPECT_EQ(m16.Amplitude(static_cast<uint8_t>(s)), 17 * s);
}

TEST(ModemModulate, ByteB4) {
  const Bytes in = {0xB4};
  const Modem m4 = mustNew(4);
  const Bytes s4 = m4.Modulate(in, 4);
  EXPECT_EQ(s4, (Bytes{2, 3, 1, 0}));
  std::vector<int> grey;
  for (uint8_t s : s4) grey.push_back(m4.Amplitude(s));
  EXPECT_EQ(grey, (std::vector<int>{170, 255, 85, 0}));

  const Modem m16 = mustNew(16);
  const Bytes s16 = m16.Modulate(in, 2);
  EXPECT_EQ(s16, (Bytes{11, 4}));
  EXPECT_EQ(m16.Amplitude(s16[0]), 187);
  EXPECT_EQ(m16.Amplitude(s16[1]), 68);

  EXPECT_EQ(mustNew(2).Modulate(in, 8), (Bytes{1, 0, 1, 1, 0, 1, 0, 0}));
}

TEST(ModemModulate, FillerBeyondTheData) {
  const Modem m = mustNew(2);
  const Bytes s = m.Modulate(Bytes{0xFF, 0x00}, 20);
  ASSERT_EQ(s.size(), 20u);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(s[j], 1) << j;
  for (int j = 8; j < 16; ++j) EXPECT_EQ(s[j], 0) << j;
  // The filler cells' symbols, worked out apart from the code: filler(i) computed by hand from
  // its definition (h = i * 0x9E3779B1 + 0x7F4A7C15; h ^= h >> 15; h *= 0x85EBCA6B;
  // h ^= h >> 13, all modulo 2^32) in a Python session, giving filler(16..19) = 0x006C102B,
  // 0xCACB8A19, 0x1A191D79, 0x90EDE228, whose low bits are 1, 1, 1, 0. They are part of the
  // video format: a change here makes every video written before unreadable.
  EXPECT_EQ(Bytes(s.begin() + 16, s.end()), (Bytes{1, 1, 1, 0}));

  // Fewer cells than the bytes need: the bytes are cut, nothing else changes.
  EXPECT_EQ(mustNew(4).Modulate(Bytes{0xB4, 0xFF}, 3), (Bytes{2, 3, 1}));
  // The filler index is the cell's own index, also at 4 bits per cell.
  const Bytes f = mustNew(16).Modulate(Bytes{}, 3);
  // filler(0..2) = 0xD08FD1A1, 0xEA388FA9, 0x5E7E0FF0 (worked out as above): low nibbles 1, 9, 0.
  EXPECT_EQ(f, (Bytes{1, 9, 0}));
}

TEST(ModemFiller, MixesIndices) {
  // Neighbouring indices give unrelated values: every output bit flips for about half of them.
  int flips[32] = {};
  const int n = 4096;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t d = filler(i) ^ filler(i + 1);
    for (int b = 0; b < 32; ++b) flips[b] += (d >> b) & 1;
  }
  for (int b = 0; b < 32; ++b) {
    EXPECT_GT(flips[b], n * 4 / 10) << b;
    EXPECT_LT(flips[b], n * 6 / 10) << b;
  }
}

TEST(ModemWhiten, InvolutionAndSequence) {
  Bytes zeros(300, 0);
  Whiten(zeros);
  // The whitening sequence, bits 7 to 14 of filler(i), worked out apart from the code as in
  // FillerBeyondTheData (a Python session over the definition); the first 16 bytes and the
  // last 16 of the 300, where the index no longer fits a byte.
  EXPECT_EQ(Bytes(zeros.begin(), zeros.begin() + 16),
            (Bytes{0xA3, 0x1F, 0x1F, 0x31, 0xCE, 0xBD, 0x9B, 0x58, 0x7B, 0x0E, 0x1E, 0x15, 0x1E,
                   0xCE, 0xD5, 0xF9}));
  EXPECT_EQ(Bytes(zeros.end() - 16, zeros.end()),
            (Bytes{0x95, 0x62, 0x4C, 0xFD, 0x66, 0xE1, 0xD5, 0x39, 0xA2, 0x0F, 0x36, 0xE9, 0x1E,
                   0x26, 0x32, 0x62}));
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  Bytes copy = data;
  Whiten(copy);
  EXPECT_NE(copy, data);
  Whiten(copy);
  EXPECT_EQ(copy, data);
}

TEST(ModemDemodulate, CalibratedReadings) {
  const Modem m = mustNew(4);
  const Calibration cal{20, 220};
  struct Case {
    double v;
    int symbol;
    double conf;
  };
  const std::vector<Case> cases = {
      {120, 2, 0.0},      // x = 1.5: halves go up, confidence 0
      {20, 0, 1.0},       // on level 0
      {220, 3, 1.0},      // on the top level
      {300, 3, 1.0},      // above white
      {0, 0, 1.0},        // below black
      {119.9, 1, 0.003},  // just below the mid-point
      {120.1, 2, 0.003},  // just above it
      {20 + 200.0 / 3, 1, 1.0},
  };
  for (const Case& c : cases) {
    const std::vector<Soft> s = m.DemodulateCells(std::vector<double>{c.v}, cal);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Symbol, c.symbol) << c.v;
    EXPECT_NEAR(s[0].Confidence, c.conf, 1e-9) << c.v;
  }
}

TEST(ModemDemodulate, FlatCalibrationUsesFullRange) {
  const Modem m = mustNew(2);
  for (const Calibration cal : {Calibration{100, 100}, Calibration{200, 50}}) {
    const std::vector<Soft> s = m.DemodulateCells(std::vector<double>{0, 255, 100, 200}, cal);
    EXPECT_EQ(s[0].Symbol, 0);
    EXPECT_EQ(s[1].Symbol, 1);
    EXPECT_EQ(s[2].Symbol, 0);
    EXPECT_EQ(s[3].Symbol, 1);
    EXPECT_NEAR(s[2].Confidence, 1 - 2 * (100.0 / 255), 1e-12);
  }
  EXPECT_DOUBLE_EQ((Calibration{0, 0}.Normalise(510)), 1.0);
  EXPECT_DOUBLE_EQ((Calibration{10, 20}.Normalise(15)), 0.5);
}

TEST(ModemPack, WholeBytesAndLowestConfidence) {
  std::vector<Soft> soft(10);
  for (size_t i = 0; i < soft.size(); ++i)
    soft[i] = Soft{static_cast<uint8_t>(i), 0.9 - 0.05 * static_cast<double>(i)};
  const Packed p4 = mustNew(16).Pack(soft);
  EXPECT_EQ(p4.Bytes, (Bytes{0x01, 0x23, 0x45, 0x67, 0x89}));
  ASSERT_EQ(p4.Confidence.size(), 5u);
  EXPECT_DOUBLE_EQ(p4.Confidence[0], 0.85);
  EXPECT_DOUBLE_EQ(p4.Confidence[4], 0.45);

  const Packed p2 = mustNew(4).Pack(soft);  // symbols masked to 2 bits, last 2 cells ignored
  EXPECT_EQ(p2.Bytes, (Bytes{0x1B, 0x1B}));
  EXPECT_DOUBLE_EQ(p2.Confidence[1], 0.9 - 0.05 * 7);

  std::vector<Soft> sure(8, Soft{1, 3.0});  // confidences above 1 are capped
  EXPECT_DOUBLE_EQ(mustNew(2).Pack(sure).Confidence[0], 1.0);
}

TEST(ModemRoundTrip, ModulateRenderDemodulate) {
  Bytes data(257);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 73 + 11);
  for (const int levels : {2, 4, 16}) {
    const Modem m = mustNew(levels);
    // Filler cells short of one more whole byte.
    const int64_t cells =
        m.CellsForBytes(static_cast<int64_t>(data.size())) + 8 / m.BitsPerCell() - 1;
    const Bytes symbols = m.Modulate(data, cells);
    std::vector<double> grey;
    for (uint8_t s : symbols) grey.push_back(m.Amplitude(s) * 0.8 + 20);  // a dimmed channel
    const Packed p = m.Demodulate(grey, Calibration{20, 0.8 * 255 + 20});
    EXPECT_EQ(p.Bytes, data) << levels;
    for (double c : p.Confidence) ASSERT_GT(c, 0.98) << levels;
    // The two-step form agrees with the one-pass form.
    const Packed q = m.Pack(m.DemodulateCells(grey, Calibration{20, 0.8 * 255 + 20}));
    EXPECT_EQ(q.Bytes, p.Bytes);
    EXPECT_EQ(q.Confidence, p.Confidence);
    EXPECT_EQ(m.BytesForCells(cells), static_cast<int64_t>(data.size()));
  }
}

}  // namespace
}  // namespace ferroglyph::modem
