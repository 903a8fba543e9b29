#include "geometry/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/picture.h"

namespace ferroglyph::geometry {
namespace {

const Geometry kArchive{1920, 1080, 16, 4};
const Geometry kSocial{1080, 1920, 30, 30};
const Geometry kSocialHD{1080, 1920, 30, 15};

int grey(uint8_t s) { return s; }  // symbols are painted as their own grey value

Bytes randomSymbols(size_t n, const std::vector<uint8_t>& alphabet, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& s : out) s = alphabet[rng() % alphabet.size()];
  return out;
}

GreyFrame mustRender(const Geometry& g, const Bytes& symbols) {
  auto img = Render(g, symbols, grey);
  EXPECT_TRUE(img.has_value()) << img.error().Message();
  return std::move(*img);
}

TEST(GeometryValidate, Messages) {
  struct Case {
    Geometry g;
    std::string msg;  // empty: valid
  };
  const std::vector<Case> cases = {
      {{0, 1080, 16, 4}, "geometry: invalid parameters: frame is 0x1080"},
      {{1920, -1, 16, 4}, "geometry: invalid parameters: frame is 1920x-1"},
      {{1920, 1080, 16, 0}, "geometry: invalid parameters: cell size must be positive"},
      {{4000, 4000, 3, 4}, "geometry: invalid parameters: margin 3 is too thin to carry a border"},
      {{40, 40, 20, 4}, "geometry: invalid parameters: margins leave no room for cells in 40x40"},
      {{40, 41, 18, 5}, "geometry: invalid parameters: margins leave no room for cells in 40x41"},
      {{12, 12, 4, 4}, ""},
      {kArchive, ""},
      {kSocial, ""},
      {kSocialHD, ""},
  };
  for (const Case& c : cases) {
    const Status st = c.g.Validate();
    if (c.msg.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.msg;
      EXPECT_EQ(st.error().Message(), c.msg);
      EXPECT_TRUE(st.error().Is(ErrInvalidParameters));
    }
  }
}

TEST(GeometryDerived, BuiltInProfiles) {
  struct Case {
    Geometry g;
    int64_t cols, rows, border;
    Rect area;
  };
  const std::vector<Case> cases = {
      {kArchive, 472, 262, 8, {16, 16, 1904, 1064}},  {kSocial, 34, 62, 15, {30, 30, 1050, 1890}},
      {kSocialHD, 68, 124, 15, {30, 30, 1050, 1890}}, {{12, 12, 4, 4}, 1, 1, 2, {4, 4, 8, 8}},
      {{10, 10, 6, 4}, 0, 0, 3, {6, 6, 6, 6}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.g.Grid(), std::make_pair(c.cols, c.rows));
    EXPECT_EQ(c.g.borderWidth(), c.border);
    EXPECT_EQ(c.g.DataArea(), c.area);
  }
}

TEST(GeometryRender, SocialHDLayout) {
  Bytes symbols(68 * 124, 255);
  symbols[0] = 100;  // cell (row 0, column 0)
  const GreyFrame img = mustRender(kSocialHD, symbols);
  ASSERT_EQ(img.Width, 1080);
  ASSERT_EQ(img.Height, 1920);
  ASSERT_EQ(img.Stride, 1080);
  for (int v = 0; v < 60; ++v) {
    const bool inCell = v >= 30 && v <= 44;
    EXPECT_EQ(img.At(v, 37), inCell ? 100 : (v >= 15 && v < 30 ? 0 : 255)) << v;
    EXPECT_EQ(img.At(37, v), inCell ? 100 : (v >= 15 && v < 30 ? 0 : 255)) << v;
  }
  // Along row 1000 and column 500: quiet zone, border, white cells, border, quiet zone.
  for (int x = 0; x < 1080; ++x) {
    const int want = (x >= 15 && x < 30) || (x >= 1050 && x < 1065) ? 0 : 255;
    ASSERT_EQ(img.At(x, 1000), want) << x;
  }
  for (int y = 0; y < 1920; ++y) {
    const int want = (y >= 15 && y < 30) || (y >= 1890 && y < 1905) ? 0 : 255;
    ASSERT_EQ(img.At(500, y), want) << y;
  }
}

TEST(GeometryRender, SmallestMarginAndColourLowBits) {
  // Margin 4: 2 pixels of quiet zone, 2 of border. The colour's low 8 bits are painted.
  const Geometry ok{16, 11, 4, 3};  // 2 x 1 cells, data area (4,4)-(10,7)
  auto img = Render(ok, Bytes{1, 2}, [](uint8_t s) { return 0x100 + s * 50; });
  ASSERT_TRUE(img.has_value());
  const std::vector<std::string> want = {
      "WWWWWWWWWWWWWWWW", "WWWWWWWWWWWWWWWW", "WWBBBBBBBBBBWWWW", "WWBBBBBBBBBBWWWW",
      "WWBB111222BBWWWW", "WWBB111222BBWWWW", "WWBB111222BBWWWW", "WWBBBBBBBBBBWWWW",
      "WWBBBBBBBBBBWWWW", "WWWWWWWWWWWWWWWW", "WWWWWWWWWWWWWWWW",
  };
  for (int y = 0; y < 11; ++y) {
    std::string row;
    for (int x = 0; x < 16; ++x) {
      const int v = img->At(x, y);
      row += v == 255 ? 'W' : v == 0 ? 'B' : v == 50 ? '1' : v == 100 ? '2' : '?';
    }
    EXPECT_EQ(row, want[static_cast<size_t>(y)]) << y;
  }
}

TEST(GeometryRender, Errors) {
  auto few = Render(kSocialHD, Bytes(8431), grey);
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().Message(), "geometry: invalid parameters: 8431 symbols for a 68x124 grid");
  EXPECT_TRUE(few.error().Is(ErrInvalidParameters));
  auto bad = Render(Geometry{1920, 1080, 2, 4}, Bytes(1 << 20), grey);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "geometry: invalid parameters: margin 2 is too thin to carry a border");
  EXPECT_TRUE(Render(kSocialHD, Bytes(8433), grey).has_value());  // extra symbols are ignored
}

TEST(GeometryFill, ClipsToThePicture) {
  GreyFrame img = flat(6, 4, 9);
  fill(img, Point{8, -3}, Point{4, 2}, 1);     // corners out of order, partly outside
  fill(img, Point{-5, -5}, Point{-1, 10}, 7);  // wholly outside
  const std::vector<std::string> want = {"999911", "999911", "999999", "999999"};
  for (int y = 0; y < 4; ++y) {
    std::string row;
    for (int x = 0; x < 6; ++x) row += static_cast<char>('0' + img.At(x, y));
    EXPECT_EQ(row, want[static_cast<size_t>(y)]);
  }
}

TEST(GeometrySample, WindowIsTheMiddleHalfOfACell) {
  // One lit pixel at the same offset in every cell shows whether that offset is sampled.
  struct Case {
    int cell, first, last;  // sampled offsets within the cell, inclusive
  };
  for (const Case c : {Case{4, 1, 2}, Case{15, 3, 10}}) {
    const int cols = 3, rows = 2, x0 = 5, y0 = 7;
    const int window = c.last - c.first + 1;
    for (int o = 0; o < c.cell; ++o) {
      for (const bool vertical : {false, true}) {
        GreyFrame img(x0 + cols * c.cell + 5, y0 + rows * c.cell + 5);
        const int mid = (c.first + c.last) / 2;
        for (int i = 0; i < rows; ++i) {
          for (int j = 0; j < cols; ++j) {
            const int ox = vertical ? mid : o, oy = vertical ? o : mid;
            img.At(x0 + j * c.cell + ox, y0 + i * c.cell + oy) = 255;
          }
        }
        const Rect area{x0, y0, x0 + cols * c.cell, y0 + rows * c.cell};
        auto v = Sample(img, area, cols, rows);
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(v->size(), 6u);
        const bool sampled = o >= c.first && o <= c.last;
        for (double m : *v) {
          EXPECT_DOUBLE_EQ(m, sampled ? 255.0 / (window * window) : 0.0)
              << "cell " << c.cell << " offset " << o << (vertical ? " vertical" : " horizontal");
        }
      }
    }
  }
}

TEST(GeometrySample, ReadsBackRenderedLevels) {
  const std::vector<uint8_t> levels = {0, 85, 170, 255};
  for (const Geometry& g : {kArchive, kSocial, kSocialHD}) {
    const auto [cols, rows] = g.Grid();
    const Bytes symbols = randomSymbols(static_cast<size_t>(cols * rows), levels, 7);
    const GreyFrame img = mustRender(g, symbols);
    auto v = Sample(img, g.DataArea(), cols, rows);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), symbols.size());
    for (size_t k = 0; k < symbols.size(); ++k) ASSERT_EQ((*v)[k], symbols[k]) << k;
  }
}

TEST(GeometrySample, Errors) {
  const GreyFrame img = flat(100, 100, 3);
  struct Case {
    Rect area;
    int64_t cols, rows;
    std::string msg;
    bool noArea;
  };
  const std::vector<Case> cases = {
      {{0, 0, 30, 62},
       34,
       62,
       "geometry: no data area found in frame: a 30x62 area cannot hold a 34x62 grid",
       true},
      {{0, 61, 34, 0},
       34,
       62,
       "geometry: no data area found in frame: a 34x61 area cannot hold a 34x62 grid",
       true},
      {{0, 0, 50, 50}, 0, 5, "geometry: invalid parameters: 0x5 grid", false},
      {{0, 0, 50, 50}, 5, -1, "geometry: invalid parameters: 5x-1 grid", false},
  };
  for (const Case& c : cases) {
    auto v = Sample(img, c.area, c.cols, c.rows);
    ASSERT_FALSE(v.has_value()) << c.msg;
    EXPECT_EQ(v.error().Message(), c.msg);
    EXPECT_TRUE(v.error().Is(c.noArea ? ErrNoDataArea : ErrInvalidParameters));
  }
  // An area reaching past the picture samples what lies inside and 0 beyond it.
  auto v = Sample(img, Rect{-200, 0, 100, 10}, 3, 1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::vector<double>{0, 0, 3}));
}

TEST(GeometryMeanRegion, Bounds) {
  GreyFrame img(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) img.At(x, y) = static_cast<uint8_t>(10 * y + x);
  struct Case {
    double x0, y0, x1, y1, want;
  };
  const std::vector<Case> cases = {
      {0, 0, 4, 3, 11.5},        // everything
      {1.9, 1.9, 1.2, 1.2, 11},  // less than a pixel: one pixel at (1, 1)
      {2.2, 0, 3.4, 1, 2},       // x from 2 to trunc(3.9) = 3, end excluded; y 0
      {-3, -3, 1.6, 0.6, 0.5},   // clipped to pixels (0, 0) and (1, 0)
      {-1.7, -1, 0.2, 2, 5},     // overlaps column 0 a little: pixels (0, 0) and (0, 1)
      {-1.7, -1, -0.6, 2, 0},    // wholly to the left
      {0, -3, 4, 0, 0},          // wholly above
      {5, 0, 9, 3, 0},           // wholly to the right
      {0, 3, 4, 8, 0},           // wholly below
      {3.5, 2.5, 100, 100, 23},  // clipped at the far corner
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(meanRegion(img, c.x0, c.y0, c.x1, c.y1), c.want)
        << c.x0 << "," << c.y0 << "-" << c.x1 << "," << c.y1;
  }
}

TEST(GeometryLocate, ArchivePictureIsFoundExactly) {
  const auto [cols, rows] = kArchive.Grid();
  const GreyFrame img =
      mustRender(kArchive, randomSymbols(static_cast<size_t>(cols * rows), {0, 85, 170, 255}, 1));
  auto r = Locate(img);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (Rect{16, 16, 1904, 1064}));

  const auto [lo, hi] = extremes(img);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 255);
  const LineFractions f = scanRows(img, 127);
  ASSERT_EQ(f.Bright.size(), 1080u);
  for (int y = 0; y < 8; ++y) EXPECT_EQ(f.Bright[y], 1.0) << y;
  for (int y = 8; y < 16; ++y) EXPECT_DOUBLE_EQ(f.Dark[y], 1904.0 / 1920) << y;
  EXPECT_LT(f.Bright[16], 0.7);
  EXPECT_LT(f.Dark[16], 0.7);
  const LineFractions c = scanCols(img, 127);
  ASSERT_EQ(c.Bright.size(), 1920u);
  EXPECT_DOUBLE_EQ(c.Dark[10], 1064.0 / 1080);
  EXPECT_DOUBLE_EQ(c.Bright[10] + c.Dark[10], 1.0);
}

// The scans read 16 pixels at a time with 8-bit counters flushed as they fill: every shape
// around those sizes (tails, rows of more than 255 vectors, columns of more than 255 rows,
// padded rows) must count what a pixel-by-pixel loop counts.
TEST(GeometryScan, AgreesWithAPixelByPixelCount) {
  struct Case {
    int w, h, spare;
    size_t darkest, brightest;  // where the single extreme bytes go, from the buffer's end
  };
  const std::vector<Case> cases = {
      {1, 1, 0, 0, 0},        {15, 3, 1, 0, 5},     {16, 255, 0, 17, 0},
      {17, 256, 5, 1, 300},   {33, 511, 0, 4000, 2}, {4100, 3, 7, 9000, 3},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    GreyFrame img = flat(c.w, c.h, 0, c.spare);
    for (auto& v : img.Pix) v = static_cast<uint8_t>(40 + rng() % 161);
    const size_t n = img.Pix.size();
    img.Pix[n - 1 - std::min(c.darkest, n - 1)] = 3;
    if (n > 1) img.Pix[n - 1 - std::min(c.brightest, n - 2)] = 250;
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);

    EXPECT_EQ(extremes(img), (std::pair<uint8_t, uint8_t>{3, n > 1 ? 250 : 3})) << what;
    for (const uint8_t t : {uint8_t{0}, uint8_t{120}, uint8_t{249}}) {
      std::vector<uint32_t> rows(static_cast<size_t>(c.h)), cols(static_cast<size_t>(c.w));
      for (int y = 0; y < c.h; ++y) {
        for (int x = 0; x < c.w; ++x) {
          const bool bright = img.At(x, y) > t;
          rows[static_cast<size_t>(y)] += bright;
          cols[static_cast<size_t>(x)] += bright;
        }
      }
      const LineFractions r = scanRows(img, t);
      const LineFractions k = scanCols(img, t);
      ASSERT_EQ(r.Bright.size(), rows.size()) << what;
      ASSERT_EQ(k.Bright.size(), cols.size()) << what;
      for (int y = 0; y < c.h; ++y) {
        ASSERT_EQ(r.Bright[static_cast<size_t>(y)], rows[static_cast<size_t>(y)] / double(c.w))
            << what << " t=" << int(t) << " row " << y;
      }
      for (int x = 0; x < c.w; ++x) {
        ASSERT_EQ(k.Bright[static_cast<size_t>(x)], cols[static_cast<size_t>(x)] / double(c.h))
            << what << " t=" << int(t) << " column " << x;
      }
    }
  }
}

GreyFrame whiteWithBand(int w, int h, int y0, int y1, int x1) {
  GreyFrame img = flat(w, h, 255);
  fill(img, Point{0, y0}, Point{x1, y1}, 0);
  return img;
}

GreyFrame checkerboard(int w, int h) {
  GreyFrame img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.At(x, y) = ((x + y) % 2) ? 255 : 0;
  return img;
}

TEST(GeometryLocate, Failures) {
  const std::string prefix = "geometry: no data area found in frame: ";
  GreyFrame lowContrast = flat(50, 50, 100);
  lowContrast.At(3, 3) = 131;
  struct Case {
    GreyFrame img;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {GreyFrame(7, 100), "frame is 7x100"},
      {GreyFrame(100, 7), "frame is 100x7"},
      {flat(64, 64, 128), "frame has almost no contrast (128 to 128)"},
      {lowContrast, "frame has almost no contrast (100 to 131)"},
      {flat(64, 64, 0), "frame has almost no contrast (0 to 0)"},
      {whiteWithBand(64, 64, 20, 30, 64), "top edge: border encloses no data"},
      {whiteWithBand(64, 64, 20, 64, 64), "top edge: border found but it never opens onto data"},
      {whiteWithBand(64, 64, 20, 30, 32), "top edge: quiet zone found but no border inside it"},
      {checkerboard(64, 48), "top edge: no quiet zone found"},
  };
  for (const Case& c : cases) {
    auto r = Locate(c.img);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().Message(), prefix + c.msg);
    EXPECT_TRUE(r.error().Is(ErrNoDataArea));
  }
}

TEST(GeometryLocate, EdgesAreTestedTopBottomLeftRight) {
  // A frame whose rows look right but whose columns do not: the left edge is reported.
  GreyFrame img = flat(64, 64, 255);
  fill(img, Point{0, 10}, Point{64, 14}, 0);  // a dark band as wide as the picture
  fill(img, Point{0, 50}, Point{64, 54}, 0);
  for (int y = 14; y < 50; ++y)
    for (int x = 0; x < 64; ++x) img.At(x, y) = ((x / 2 + y / 2) % 2) ? 255 : 0;
  auto r = Locate(img);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "geometry: no data area found in frame: left edge: no quiet zone found");
}

TEST(GeometryLocate, FirstDataRowLightOrDark) {
  // 23 x 23 cells of 8 pixels; every row of cells but the first alternates black and white.
  const Geometry g{200, 200, 8, 8};
  const auto [cols, rows] = g.Grid();
  ASSERT_EQ(cols, 23);
  ASSERT_EQ(rows, 23);
  for (const uint8_t first : {uint8_t{255}, uint8_t{0}}) {
    Bytes symbols(static_cast<size_t>(cols * rows));
    for (int64_t i = 0; i < rows; ++i)
      for (int64_t j = 0; j < cols; ++j)
        symbols[static_cast<size_t>(i * cols + j)] = i == 0 ? first : ((i + j) % 2 ? 255 : 0);
    auto r = Locate(mustRender(g, symbols));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // A light first row is still data (the candidate of state 4); a dark one reads as border.
    EXPECT_EQ(*r, (Rect{8, first == 255 ? 8 : 16, 192, 192})) << int(first);
  }
}

TEST(GeometryFindEdge, States) {
  // Lines as letters: W bright, B dark, M mixed; w and b exactly at the 0.7 threshold.
  auto run = [](const std::string& lines, bool forward) {
    std::vector<double> bright, dark;
    for (char c : lines) {
      bright.push_back(c == 'W' ? 0.9 : c == 'B' ? 0.1 : c == 'w' ? 0.7 : c == 'b' ? 0.3 : 0.5);
      dark.push_back(c == 'W' ? 0.1 : c == 'B' ? 0.9 : c == 'w' ? 0.3 : c == 'b' ? 0.7 : 0.5);
    }
    auto r = findEdge(bright, dark, forward);
    return r ? std::to_string(*r) : r.error().Message();
  };
  struct Case {
    std::string lines;
    bool forward;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"WWBBMMBBWW", true, "4"},
      {"WWBBMMBBWW", false, "5"},
      {"BMWWBBWWMMBW", true, "6"},  // dark and mixed before the quiet zone; light data first
      {"WMWBBWWMM", false, "2"},    // mixed lines before the quiet zone are passed over
      {"wwbbwM", true, "4"},
      {"", true, "no quiet zone found"},
      {"MMBBMM", true, "no quiet zone found"},
      {"WWMMWW", true, "quiet zone found but no border inside it"},
      {"WWBB", true, "border found but it never opens onto data"},
      {"WWBBWW", true, "border encloses no data"},
      {"WWBBWWBBM", true, "border encloses no data"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.lines, c.forward), c.want) << c.lines;
}

TEST(GeometryCalibrate, Percentiles) {
  std::vector<double> spread(100);
  for (int i = 0; i < 100; ++i) spread[static_cast<size_t>(i)] = 99 - i;  // order does not matter
  std::shuffle(spread.begin(), spread.end(), std::mt19937(3));
  struct Case {
    std::vector<double> means;
    double black, white;
  };
  const std::vector<Case> cases = {
      {spread, 4, 94},
      {{}, 0, 255},
      {{50, 57, 53, 51}, 0, 255},  // within 7 of each other
      {{50, 58}, 0, 255},          // n = 2: both indices are 0
      {{200, 10}, 0, 255},
      {{10, 20, 30}, 10, 20},  // indices 0 and trunc(1.9) = 1
  };
  for (const Case& c : cases) {
    const modem::Calibration cal = Calibrate(c.means);
    EXPECT_EQ(cal.Black, c.black);
    EXPECT_EQ(cal.White, c.white);
  }
}

TEST(GeometryCalibrate, AgreesWithAFullSort) {
  // Percentiles of many means, spread finely, coarsely, with repeats, and out of the grey
  // range, against sorting a copy.
  auto bySort = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const modem::Calibration c{v[static_cast<size_t>(0.05 * static_cast<double>(n - 1))],
                               v[static_cast<size_t>(0.95 * static_cast<double>(n - 1))]};
    return c.White - c.Black < 8 ? modem::Calibration{0, 255} : c;
  };
  std::mt19937 rng(9);
  std::vector<std::vector<double>> sets;
  for (const int n : {1, 7, 1000, 124000}) {
    std::vector<double> fine(static_cast<size_t>(n)), levels(static_cast<size_t>(n)),
        wide(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      fine[static_cast<size_t>(i)] = std::uniform_real_distribution<double>(0, 255)(rng);
      levels[static_cast<size_t>(i)] = 85.0 * (rng() % 4) + (rng() % 3) / 16.0;  // bucket edges
      wide[static_cast<size_t>(i)] = std::uniform_real_distribution<double>(-40, 400)(rng);
    }
    sets.push_back(fine);
    sets.push_back(levels);
    sets.push_back(wide);
  }
  // Ranks 4 and 94 of 100 falling exactly on the first value of a run.
  std::vector<double> runs(4, 0.0);
  runs.insert(runs.end(), 90, 50.0);
  runs.insert(runs.end(), 6, 200.0);
  sets.push_back(runs);
  EXPECT_EQ(bySort(runs).Black, 50);
  EXPECT_EQ(bySort(runs).White, 200);
  for (const auto& v : sets) {
    const modem::Calibration got = Calibrate(v), want = bySort(v);
    EXPECT_EQ(got.Black, want.Black) << v.size();
    EXPECT_EQ(got.White, want.White) << v.size();
  }
}

}  // namespace
}  // namespace ferroglyph::geometry

namespace ferroglyph::geometry {
namespace {

// A small picture: 56 x 36 cells of 4 pixels, a 4-pixel quiet zone and a 4-pixel border.
const Geometry kSmall{240, 160, 8, 4};

Rect moved(Rect r, int dx, int dy) { return Rect{r.X0 + dx, r.Y0 + dy, r.X1 + dx, r.Y1 + dy}; }

TEST(GeometryFallbacks, ContentInsideBarsOfAnyLevel) {
  const GreyFrame img = mustRender(kSmall, randomSymbols(56 * 36, {0, 255}, 21));
  const Rect area = kSmall.DataArea();  // (8, 8) to (232, 152)
  struct Case {
    std::string name;
    int l, t, r, b;
    uint8_t level;
    Rect inside;      // what ContentInsideBars finds
    bool fromBorder;  // the quiet zone merges with white bars: located from the border
  };
  const std::vector<Case> cases = {
      {"black pillarbox", 100, 0, 100, 0, 0, {100, 0, 340, 160}, false},
      {"mid-grey pillarbox", 100, 0, 100, 0, 128, {100, 0, 340, 160}, false},
      // The quiet zone is flat too, so the columns beside it count as bars.
      {"light grey letterbox", 0, 50, 0, 50, 200, {4, 50, 236, 210}, true},
      {"dark grey on four sides", 30, 20, 40, 10, 60, {30, 20, 270, 180}, false},
      {"white on four sides", 30, 20, 40, 10, 255, {34, 24, 266, 176}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GreyFrame p = padded(img, c.l, c.t, c.r, c.b, c.level);
    EXPECT_EQ(ContentInsideBars(p), c.inside);
    auto r = LocateIn(p, ContentInsideBars(p), c.fromBorder);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, moved(area, c.l, c.t));
  }
  // Without bars the whole picture comes back, flat pictures included.
  const Rect whole{0, 0, 240, 160};
  EXPECT_EQ(ContentInsideBars(flat(240, 160, 90)), whole);
  // A rendered picture's quiet zone is flat, so it counts as a bar; one dark pixel in each
  // outer line of the quiet zone leaves no edge line flat.
  EXPECT_EQ(ContentInsideBars(img), (Rect{4, 4, 236, 156}));
  GreyFrame spotted = img;
  spotted.At(0, 0) = 90;
  spotted.At(239, 159) = 90;
  EXPECT_EQ(ContentInsideBars(spotted), whole);
}

TEST(GeometryFallbacks, PillarboxDefeatsLocateButNotLocateIn) {
  const GreyFrame img = mustRender(kSmall, randomSymbols(56 * 36, {0, 255}, 22));
  const GreyFrame p = padded(img, 100, 0, 100, 0, 0);
  auto r = Locate(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "geometry: no data area found in frame: top edge: no quiet zone found");
  auto in = LocateIn(p, Rect{100, 0, 340, 160}, false);
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  EXPECT_EQ(*in, (Rect{108, 8, 332, 152}));
}

TEST(GeometryFallbacks, CropsFromTheBorderAndTheGrid) {
  const GreyFrame img = mustRender(kSmall, randomSymbols(56 * 36, {0, 85, 170, 255}, 23));
  const Rect area = kSmall.DataArea();
  struct Case {
    std::string name;
    int cut;  // pixels cut from every side
    std::string locateError;
  };
  const std::vector<Case> cases = {
      {"quiet zone gone", 4, "geometry: no data area found in frame: top edge: no quiet zone found"},
      {"half the border gone", 6,
       "geometry: no data area found in frame: top edge: no quiet zone found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GreyFrame p = cropped(img, c.cut, c.cut, c.cut, c.cut);
    auto r = Locate(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.locateError);
    auto b = LocateIn(p, Rect{0, 0, p.Width, p.Height}, true);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    EXPECT_EQ(*b, moved(area, -c.cut, -c.cut));
    auto g = FitGrid(p, Rect{0, 0, p.Width, p.Height}, 56, 36, true);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(*g, moved(area, -c.cut, -c.cut));
  }
  // The border and a pixel of the outer cells gone: no edge is left, the grid is fitted to
  // the cell edges and reaches past the picture.
  for (const int cut : {9, 10}) {
    SCOPED_TRACE(cut);
    const GreyFrame p = cropped(img, cut, cut, cut, cut);
    auto g = FitGrid(p, Rect{0, 0, p.Width, p.Height}, 56, 36, true);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(*g, moved(area, -cut, -cut));
  }
  // One side cut into the cells, the others intact: the found edges fix the pitch.
  const GreyFrame left = cropped(img, 10, 0, 0, 0);
  auto g = FitGrid(left, Rect{0, 0, left.Width, left.Height}, 56, 36, true);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(*g, moved(area, -10, 0));
}

// kSmall's grid as a checkerboard: every line of cells is half dark, so no line of them passes
// for a border, and every cell edge is a step, so the grid lines up at one place only.
GreyFrame checkerboard() {
  Bytes symbols(56 * 36);
  for (size_t i = 0; i < symbols.size(); ++i) symbols[i] = (i / 56 + i % 56) % 2 ? 255 : 0;
  return mustRender(kSmall, symbols);
}

// Columns widened by half (nearest pixel), as an anamorphic picture: cells of 6 x 4 pixels.
GreyFrame widened(const GreyFrame& src) {
  GreyFrame out(src.Width * 3 / 2, src.Height);
  for (int y = 0; y < out.Height; ++y) {
    for (int x = 0; x < out.Width; ++x) out.At(x, y) = src.At(x * 2 / 3, y);
  }
  return out;
}

GreyFrame withDarkColumns(GreyFrame img, std::initializer_list<int> xs) {
  for (const int x : xs) {
    for (int y = 0; y < img.Height; ++y) img.At(x, y) = 0;
  }
  return img;
}

TEST(GeometryFallbacks, FitGridEdgesItDropsOrKeeps) {
  const GreyFrame board = checkerboard();  // data area (8, 8) to (232, 152)
  // Cut 10 pixels from the left and right: no column border is left and the cells start at
  // x = -2 (every 4 pixels); the rows keep their borders at 8 and 152.
  const GreyFrame sides = cropped(board, 10, 0, 10, 0);
  struct Case {
    std::string name;
    GreyFrame pic;
    bool loneEdges;
    std::optional<int> x0, y0;  // nullopt: that axis is fitted, only its extent is known
    int dx, dy;
  };
  const std::vector<Case> cases = {
      {"all four edges, lone edges refused", board, false, 8, 8, 224, 144},
      // The left side cut into the cells: the right edge alone places the columns...
      {"lone right edge kept", cropped(board, 10, 0, 0, 0), true, -2, 8, 224, 144},
      // ... or, without lone edges, the columns are centred at (230 - 224) / 2 = 3 and shifted
      // to the nearest cell edge, a whole cell right of where they were.
      {"lone right edge refused", cropped(board, 10, 0, 0, 0), false, 2, 8, 224, 144},
      // One dark column inside a cell: the left scan stops after it, the right scan before
      // it, and the two edges cross.
      {"crossing edges", withDarkColumns(sides, {100}), true, -2, 8, 224, 144},
      // Two dark columns 40 pixels apart: edges enclosing less than half the picture.
      {"edges enclosing a narrow strip", withDarkColumns(sides, {100, 140}), true, -2, 8, 224, 144},
      {"no column edges", sides, true, -2, 8, 224, 144},
      // Cells 6 wide and 4 tall: the two pitches disagree and the axis whose edges span more of
      // the picture is kept; the other is fitted at its pitch, cells being square.
      {"wide cells spanning more", widened(board), true, 12, std::nullopt, 336, 216},
      {"rows spanning more than padded columns", padded(widened(board), 60, 0, 60, 0, 255), true,
       std::nullopt, 8, 224, 144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = FitGrid(c.pic, Rect{0, 0, c.pic.Width, c.pic.Height}, 56, 36, c.loneEdges);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    if (c.x0) {
      EXPECT_EQ(g->X0, *c.x0);
    }
    if (c.y0) {
      EXPECT_EQ(g->Y0, *c.y0);
    }
    EXPECT_EQ(g->Dx(), c.dx);
    EXPECT_EQ(g->Dy(), c.dy);
  }
}

TEST(GeometryFallbacks, FitGridSizeFailures) {
  const GreyFrame board = checkerboard();
  struct Case {
    std::string name;
    Rect within;
    int64_t cols, rows;
    std::string message;
  } cases[] = {
      {"within 7 pixels wide", Rect{0, 0, 7, 160}, 56, 36,
       "geometry: no data area found in frame: frame is 7x160"},
      {"within 7 pixels tall after clipping", Rect{-50, 153, 300, 400}, 56, 36,
       "geometry: no data area found in frame: frame is 240x7"},
      {"within outside the picture", Rect{300, 0, 400, 160}, 56, 36,
       "geometry: no data area found in frame: frame is 0x160"},
      // Both axes' edges are found and agree (224 / 300 and 144 / 193 pixels a cell), but the
      // area has fewer pixels than the grid has cells.
      {"more cells than pixels", Rect{0, 0, 240, 160}, 300, 193,
       "geometry: no data area found in frame: located area is 224x144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool lone : {true, false}) {
      auto g = FitGrid(board, c.within, c.cols, c.rows, lone);
      ASSERT_FALSE(g.has_value()) << g->X0 << "," << g->Y0 << " " << g->Dx() << "x" << g->Dy();
      EXPECT_EQ(g.error().Message(), c.message);
      EXPECT_TRUE(g.error().Is(ErrNoDataArea));
    }
  }
}

TEST(GeometryFallbacks, FailuresAreReported) {
  EXPECT_EQ(FitGrid(flat(100, 100, 128), Rect{0, 0, 100, 100}, 10, 10, true).error().Message(),
            "geometry: no data area found in frame: frame has almost no contrast (128 to 128)");
  EXPECT_EQ(FitGrid(flat(100, 100, 128), Rect{0, 0, 100, 100}, 0, 10, true).error().Message(),
            "geometry: invalid parameters: 0x10 grid");
  EXPECT_EQ(LocateIn(flat(100, 100, 128), Rect{10, 10, 15, 90}, true).error().Message(),
            "geometry: no data area found in frame: frame is 5x80");
}

}  // namespace
}  // namespace ferroglyph::geometry
