/*
 * Draws a grid of one-byte symbols as a bordered grey picture and, in the other direction, finds
 * such a grid in a picture and measures its cells. Render validates the geometry, then paints a
 * white ground, a black border and the cells. Locate sets a threshold midway between the extremes,
 * turns the bright counts of rows and columns into fractions and walks them inward from each side.
 * The rectangle it returns can go to Sample, and the resulting cell means to Calibrate, which
 * picks a black and a white level. No state is kept between calls.
 */
#include "geometry/geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "geometry/scan.h"

namespace ferroglyph::geometry {

namespace {

// Pictures larger than this on a side are refused by Render: no video channel carries them,
// and the pixel count must stay well inside the address range.
constexpr int64_t kMaxSide = 16384;

// Truncation toward zero into a range that later arithmetic cannot overflow.
int64_t truncBounded(double v) {
  // Converting a double that does not fit int64_t is undefined, so values are capped first; 1e15
  // is held exactly by both types.
  constexpr double kLimit = 1e15;
  // The negated comparison also catches NaN, which becomes 0.
  if (!(v > -kLimit)) return v != v ? 0 : static_cast<int64_t>(-kLimit);
  if (v > kLimit) return static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(v);
}

// The integer bounds of a fractional window along one axis of extent n.
struct Span {
  // Half-open, [a, b). For a window past the far end b is cut to n while a is not, so callers test
  // b <= a rather than a == b.
  int64_t a = 0;
  int64_t b = 0;
};

// The start is truncated and the end rounded to the nearest pixel, with at least one pixel kept.
// 2.5 to 5.5 gives [2, 6); the narrow 11.1 to 11.4 would end at 11, so the minimum makes it [11,
// 12).
Span windowBounds(double v0, double v1, int64_t n) {
  Span s;
  // A window that ends at or before the picture's first pixel covers nothing (the one-pixel
  // minimum below would otherwise pull in the edge pixel).
  if (!(v1 > 0)) return s;
  s.a = std::max<int64_t>(0, truncBounded(v0));
  s.b = std::min<int64_t>(n, std::max(truncBounded(v1 + 0.5), s.a + 1));
  return s;
}

// countBright and extremes take 16 pixels at a time in a vector of the compilers' own extension:
// every build gets the same wide code whatever it makes of a byte loop, and a sanitizer build
// checks one access per 16 pixels rather than one per pixel.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Words16 = uint16_t __attribute__((vector_size(32)));

// memcpy lets p have any alignment; 16 bytes must be readable there.
Bytes16 load16(const uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store16(uint8_t* p, Bytes16 v) { std::memcpy(p, &v, sizeof v); }

// 1 in each lane where v is above t, 0 elsewhere.
Bytes16 above(Bytes16 v, Bytes16 t) { return reinterpret_cast<Bytes16>(v > t) & 1; }

// Lanes are widened before adding, since 16 lanes of up to 255 reach 4080 and would wrap in 8
// bits.
uint32_t lanesTotal(Bytes16 v) {
  const Words16 wide = __builtin_convertvector(v, Words16);
  uint32_t total = 0;
  for (int k = 0; k < 16; ++k) total += wide[k];
  return total;
}

}  // namespace

// The last row needs only Width bytes, not a whole stride: width 10, height 3 and stride 16 need 2
// * 16 + 10 = 42. An empty frame passes too, so callers still have to handle zero sizes
// themselves.
bool wellFormed(const GreyFrame& img) {
  if (img.Width <= 0 || img.Height <= 0) return true;  // nothing to read
  if (img.Stride < img.Width) return false;
  const size_t need = static_cast<size_t>(img.Height - 1) * static_cast<size_t>(img.Stride) +
                      static_cast<size_t>(img.Width);
  return img.Pix.size() >= need;
}

Rect ordered(Rect r) {
  if (r.X0 > r.X1) std::swap(r.X0, r.X1);
  if (r.Y0 > r.Y1) std::swap(r.Y0, r.Y1);
  return r;
}

// Counts pixels strictly above t, filling only the vectors asked for. An unusable frame gives zero
// counts of the requested length, so callers can index the result without checking first.
BrightCounts countBright(const GreyFrame& img, uint8_t t, bool wantRows, bool wantCols) {
  BrightCounts c;
  const int w = img.Width;
  const int h = img.Height;
  if (w <= 0 || h <= 0 || !wellFormed(img)) {
    if (wantRows) c.rows.assign(static_cast<size_t>(std::max(h, 0)), 0);
    if (wantCols) c.cols.assign(static_cast<size_t>(std::max(w, 0)), 0);
    return c;
  }
  if (wantRows) c.rows.assign(static_cast<size_t>(h), 0);
  if (wantCols) c.cols.assign(static_cast<size_t>(w), 0);
  // Column counts accumulate in 8 bits and are flushed every 255 rows; a row's count does the
  // same every 255 vectors.
  std::vector<uint8_t> acc(wantCols ? static_cast<size_t>(w) : 0, 0);
  uint8_t* a = acc.data();
  // Adding a scalar to a zero vector copies t into all 16 lanes.
  const Bytes16 t16 = Bytes16{} + t;
  int pending = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = img.Row(y);
    uint32_t row = 0;
    Bytes16 rowLanes{};
    int inLanes = 0;
    int x = 0;
    for (; x + 16 <= w; x += 16) {
      const Bytes16 b = above(load16(p + x), t16);
      if (wantCols) store16(a + x, load16(a + x) + b);
      rowLanes += b;
      // An 8-bit lane gains at most 1 per vector, so 255 additions are the most it can hold; one
      // more could wrap it to 0.
      if (++inLanes == 255) {
        row += lanesTotal(rowLanes);
        rowLanes = Bytes16{};
        inLanes = 0;
      }
    }
    row += lanesTotal(rowLanes);
    // The pixels that do not fill a vector: at width 40 two vectors cover 32 and this loop takes
    // the last 8.
    for (; x < w; ++x) {
      const uint8_t b = p[x] > t;
      if (wantCols) a[x] = static_cast<uint8_t>(a[x] + b);
      row += b;
    }
    if (wantRows) c.rows[static_cast<size_t>(y)] = row;
    if (wantCols && ++pending == 255) {
      for (int i = 0; i < w; ++i) c.cols[static_cast<size_t>(i)] += a[i];
      std::fill(acc.begin(), acc.end(), uint8_t{0});
      pending = 0;
    }
  }
  // Rows since the last flush: with 600 rows the loop flushes after 255 and 510, and the remaining
  // 90 are added here.
  if (wantCols && pending > 0) {
    for (int i = 0; i < w; ++i) c.cols[static_cast<size_t>(i)] += a[i];
  }
  return c;
}

// Bright and dark shares of a line add up to 1: 30 bright pixels of 40 give 0.75 and 0.25. With a
// length of zero or less both stay 0, so such a line counts as neither bright nor dark.
LineFractions fractions(const std::vector<uint32_t>& counts, int length) {
  LineFractions f;
  f.Bright.resize(counts.size());
  f.Dark.resize(counts.size());
  const double n = length;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (length <= 0) continue;
    f.Bright[i] = counts[i] / n;
    // The cast keeps the subtraction signed; int minus uint32_t would be done unsigned.
    f.Dark[i] = (length - static_cast<int64_t>(counts[i])) / n;
  }
  return f;
}

// Only whole cells count, and leftover pixels stay at the right and bottom. Width 100, margin 10
// and cell size 6 leave 80 pixels, so 13 columns covering 78.
std::pair<int64_t, int64_t> Geometry::Grid() const {
  const int64_t w = Width - 2 * Margin;
  const int64_t h = Height - 2 * Margin;
  if (w <= 0 || h <= 0 || CellSize <= 0) return {0, 0};
  return {w / CellSize, h / CellSize};
}

// Ends at the last whole cell, not at the far margin, and collapses to an empty rectangle when the
// grid is empty.
Rect Geometry::DataArea() const {
  const auto [cols, rows] = Grid();
  return Rect{static_cast<int>(Margin), static_cast<int>(Margin),
              static_cast<int>(Margin + cols * CellSize),
              static_cast<int>(Margin + rows * CellSize)};
}

// Half the margin, so the outer part stays white as the quiet zone. The thinnest margin Validate
// accepts, 4, splits into 2 black and 2 white pixels.
int64_t Geometry::borderWidth() const { return std::max<int64_t>(2, Margin / 2); }

Status Geometry::Validate() const {
  if (Width <= 0 || Height <= 0) {
    return Fail(Wrapf(ErrInvalidParameters, "{}: frame is {}x{}", Width, Height));
  }
  // Tested before Grid, which also returns an empty grid for a bad cell size; the last error below
  // can then blame the margins alone.
  if (CellSize <= 0) return Fail(Wrapf(ErrInvalidParameters, "{}: cell size must be positive"));
  if (Margin <= 3) {
    return Fail(Wrapf(ErrInvalidParameters, "{}: margin {} is too thin to carry a border", Margin));
  }
  const auto [cols, rows] = Grid();
  if (cols <= 0 || rows <= 0) {
    return Fail(
        Wrapf(ErrInvalidParameters, "{}: margins leave no room for cells in {}x{}", Width, Height));
  }
  return {};
}

// The corners may come in any order; the area is half-open and clipped to the picture, so a
// rectangle partly or wholly outside is accepted.
void fill(GreyFrame& img, Point a, Point b, uint8_t level) {
  if (!wellFormed(img)) return;
  const int64_t x0 = std::max<int64_t>(0, std::min(a.X, b.X));
  const int64_t x1 = std::min<int64_t>(img.Width, std::max(a.X, b.X));
  const int64_t y0 = std::max<int64_t>(0, std::min(a.Y, b.Y));
  const int64_t y1 = std::min<int64_t>(img.Height, std::max(a.Y, b.Y));
  if (x0 >= x1 || y0 >= y1) return;
  for (int64_t y = y0; y < y1; ++y) {
    std::memset(img.Row(static_cast<int>(y)) + x0, level, static_cast<size_t>(x1 - x0));
  }
}

// Symbols are read row by row, cols to a row; any beyond cols * rows are ignored.
Result<GreyFrame> Render(const Geometry& g, ByteView symbols, const Colour& colour) {
  if (auto st = g.Validate(); !st) return Fail(st.error());
  const auto [cols, rows] = g.Grid();
  if (static_cast<int64_t>(symbols.size()) < cols * rows) {
    return Fail(
        Wrapf(ErrInvalidParameters, "{}: {} symbols for a {}x{} grid", symbols.size(), cols, rows));
  }
  // Must come before the sizes are narrowed to int and the pixels allocated.
  if (g.Width > kMaxSide || g.Height > kMaxSide) {
    return Fail(Wrapf(ErrInvalidParameters, "{}: frame is {}x{}", g.Width, g.Height));
  }

  // The colour of every possible symbol, worked out once per picture.
  std::array<uint8_t, 256> lut{};
  // colour is called for all 256 byte values, including ones absent from symbols, so it has to
  // accept each of them. The counter is an int because a uint8_t would never reach 256.
  for (int s = 0; s < 256; ++s)
    lut[static_cast<size_t>(s)] = static_cast<uint8_t>(colour(static_cast<uint8_t>(s)) & 0xFF);

  GreyFrame img;
  img.Width = static_cast<int>(g.Width);
  img.Height = static_cast<int>(g.Height);
  img.Stride = img.Width;
  img.Pix.assign(static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height), 255);

  const Rect area = g.DataArea();
  const int64_t bw = g.borderWidth();
  // A solid black rectangle, border and data area together. The cells painted afterwards cover its
  // middle, so this has to come first.
  fill(img, Point{area.X0 - bw, area.Y0 - bw}, Point{area.X1 + bw, area.Y1 + bw}, 0);

  // Paint the first pixel row of each row of cells, then copy it down the cell's height.
  const int64_t c = g.CellSize;
  const size_t rowBytes = static_cast<size_t>(cols * c);
  for (int64_t i = 0; i < rows; ++i) {
    const int y0 = static_cast<int>(area.Y0 + i * c);
    uint8_t* first = img.Row(y0) + area.X0;
    const uint8_t* sym = symbols.data() + i * cols;
    if (c == 4) {
      for (int64_t j = 0; j < cols; ++j) {
        // The multiplication repeats the level in all four bytes, 0x80 becoming 0x80808080, so
        // byte order does not matter.
        const uint32_t v = lut[sym[j]] * 0x01010101u;
        std::memcpy(first + j * 4, &v, 4);
      }
    } else {
      for (int64_t j = 0; j < cols; ++j) {
        std::memset(first + j * c, lut[sym[j]], static_cast<size_t>(c));
      }
    }
    for (int64_t k = 1; k < c; ++k) {
      std::memcpy(img.Row(static_cast<int>(y0 + k)) + area.X0, first, rowBytes);
    }
  }
  return img;
}

// An empty window or malformed frame gives 0, the same value as a wholly black region.
double meanRegion(const GreyFrame& img, double x0, double y0, double x1, double y1) {
  if (!wellFormed(img)) return 0;
  const Span xs = windowBounds(x0, x1, img.Width);
  const Span ys = windowBounds(y0, y1, img.Height);
  if (xs.b <= xs.a || ys.b <= ys.a) return 0;
  uint64_t sum = 0;
  for (int64_t y = ys.a; y < ys.b; ++y) {
    const uint8_t* p = img.Row(static_cast<int>(y));
    for (int64_t x = xs.a; x < xs.b; ++x) sum += p[x];
  }
  const double count = static_cast<double>((xs.b - xs.a) * (ys.b - ys.a));
  return static_cast<double>(sum) / count;
}

// Returns the cell means row by row, each taken over the middle half of its cell to stay clear of
// blurred borders with its neighbours. With X from 10 to 90 and 10 columns, a cell is 8 wide and
// the inset 2, so the first cell reads pixels 12 to 15.
Result<std::vector<double>> Sample(const GreyFrame& img, Rect area, int64_t cols, int64_t rows) {
  if (cols <= 0 || rows <= 0) {
    return Fail(Wrapf(ErrInvalidParameters, "{}: {}x{} grid", cols, rows));
  }
  area = ordered(area);
  // Widened before subtracting, so distant int corners cannot overflow.
  const int64_t dx = static_cast<int64_t>(area.X1) - area.X0;
  const int64_t dy = static_cast<int64_t>(area.Y1) - area.Y0;
  if (dx < cols || dy < rows) {
    return Fail(
        Wrapf(ErrNoDataArea, "{}: a {}x{} area cannot hold a {}x{} grid", dx, dy, cols, rows));
  }
  const double px = static_cast<double>(dx) / static_cast<double>(cols);
  const double py = static_cast<double>(dy) / static_cast<double>(rows);
  const double ix = std::max(0.0, 0.25 * px);
  const double iy = std::max(0.0, 0.25 * py);

  // Every cell of a column shares its horizontal window and every cell of a row its vertical
  // one, so the bounds of meanRegion are worked out once per column and once per row.
  const bool ok = wellFormed(img);
  // A malformed frame is treated as having no pixels, which leaves every mean at 0.
  const int64_t w = ok ? img.Width : 0;
  const int64_t h = ok ? img.Height : 0;
  std::vector<Span> xs(static_cast<size_t>(cols));
  for (int64_t j = 0; j < cols; ++j) {
    xs[static_cast<size_t>(j)] = windowBounds(static_cast<double>(j) * px + area.X0 + ix,
                                              static_cast<double>(j + 1) * px + area.X0 - ix, w);
  }

  // Per row of cells: the window's pixel rows are first added up column by column (a
  // vectorised pass), then each cell adds its window's columns.
  std::vector<double> out(static_cast<size_t>(cols * rows), 0.0);
  if (w == 0 || h == 0) return out;
  // Windows move rightward with j, so the first start and the last end enclose them all. The
  // clamps keep the range valid when the area lies partly or wholly outside the picture.
  const int64_t xFrom = std::min<int64_t>(w, xs.front().a);
  const int64_t xTo = std::max(xFrom, std::min<int64_t>(w, xs.back().b));
  // 32 bits hold the sum of over 16 million rows of 255.
  std::vector<uint32_t> colSum(static_cast<size_t>(w), 0);
  for (int64_t i = 0; i < rows; ++i) {
    const Span ys = windowBounds(static_cast<double>(i) * py + area.Y0 + iy,
                                 static_cast<double>(i + 1) * py + area.Y0 - iy, h);
    if (ys.b <= ys.a) continue;
    uint32_t* cs = colSum.data();
    std::fill(cs + xFrom, cs + xTo, 0u);
    for (int64_t y = ys.a; y < ys.b; ++y) {
      const uint8_t* p = img.Row(static_cast<int>(y));
      for (int64_t x = xFrom; x < xTo; ++x) cs[x] += p[x];
    }
    const int64_t height = ys.b - ys.a;
    double* o = out.data() + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      const Span& s = xs[static_cast<size_t>(j)];
      if (s.b <= s.a) continue;
      uint64_t sum = 0;
      for (int64_t x = s.a; x < s.b; ++x) sum += cs[x];
      o[j] = static_cast<double>(sum) / static_cast<double>((s.b - s.a) * height);
    }
  }
  return out;
}

// Scans Pix as one flat run of bytes, so any padding up to Stride counts too. An empty buffer
// gives {0, 0}.
std::pair<uint8_t, uint8_t> extremes(const GreyFrame& img) {
  if (img.Pix.empty()) return {0, 0};
  uint8_t lo = 255;
  uint8_t hi = 0;
  const uint8_t* p = img.Pix.data();
  const size_t n = img.Pix.size();
  size_t i = 0;
  if (n >= 16) {
    // Both vectors start from the first 16 bytes, which is why the loop begins at 16.
    Bytes16 lo16 = load16(p);
    Bytes16 hi16 = lo16;
    for (i = 16; i + 16 <= n; i += 16) {
      const Bytes16 v = load16(p + i);
      lo16 = v < lo16 ? v : lo16;
      hi16 = v > hi16 ? v : hi16;
    }
    for (int k = 0; k < 16; ++k) {
      lo = std::min<uint8_t>(lo, lo16[k]);
      hi = std::max<uint8_t>(hi, hi16[k]);
    }
  }
  // Takes the tail, or the whole buffer when it is shorter than 16 bytes.
  for (; i < n; ++i) {
    lo = std::min(lo, p[i]);
    hi = std::max(hi, p[i]);
  }
  return {lo, hi};
}

LineFractions scanRows(const GreyFrame& img, uint8_t threshold) {
  return fractions(countBright(img, threshold, true, false).rows, img.Width);
}

LineFractions scanCols(const GreyFrame& img, uint8_t threshold) {
  return fractions(countBright(img, threshold, false, true).cols, img.Height);
}

// Walks lines from one side: 1 seeks the white quiet zone, 2 the black border, 3 the border's end,
// and 4 has met bright lines just inside it. Returned is the index of the first line past the
// border. Bright shares 1, 0, 0, 0.5 give 3; shares 1, 0, 1, 0.5 give 2, because the bright line
// turned out to belong to the data. Starting at 2 drops the need for a quiet zone.
Result<int64_t> walkEdge(std::span<const double> bright, std::span<const double> dark,
                         bool forward, int state) {
  const int64_t n = static_cast<int64_t>(std::min(bright.size(), dark.size()));
  int64_t candidate = 0;
  for (int64_t k = 0; k < n; ++k) {
    // Walking backward changes only the order; the returned index still counts from the front.
    const int64_t i = forward ? k : n - 1 - k;
    // As the shares add up to 1, a line between 0.3 and 0.7 bright is mixed, which is how data is
    // recognised.
    const bool isBright = bright[static_cast<size_t>(i)] >= 0.7;
    const bool isDark = !isBright && dark[static_cast<size_t>(i)] >= 0.7;
    switch (state) {
      case 1:
        if (isBright) state = 2;
        break;
      case 2:
        if (dark[static_cast<size_t>(i)] >= 0.7) state = 3;
        break;
      case 3:
        if (isBright) {
          state = 4;
          candidate = i;
        } else if (!isDark) {
          return i;
        }
        break;
      default:
        // Black again after nothing but bright lines: no mixed line lay between.
        if (isDark) return Fail(Errorf("border encloses no data"));
        if (!isBright) return candidate;
        break;
    }
  }
  // The lines ran out; the state reached tells which part was missing.
  switch (state) {
    case 1:
      return Fail(Errorf("no quiet zone found"));
    case 2:
      return Fail(Errorf("quiet zone found but no border inside it"));
    case 3:
      return Fail(Errorf("border found but it never opens onto data"));
    default:
      return Fail(Errorf("border encloses no data"));
  }
}

Result<int64_t> findEdge(std::span<const double> bright, std::span<const double> dark,
                         bool forward) {
  return walkEdge(bright, dark, forward, 1);
}

Result<Rect> Locate(const GreyFrame& img) { return locateFrom(img, 1); }

// All four walks begin in the state given by start, and the first to fail decides the error, which
// names its side.
Result<Rect> locateFrom(const GreyFrame& img, int start) {
  const int w = img.Width;
  const int h = img.Height;
  if (w < 8 || h < 8 || !wellFormed(img)) {
    return Fail(Wrapf(ErrNoDataArea, "{}: frame is {}x{}", w, h));
  }
  const auto [lo, hi] = extremes(img);
  if (hi - lo < 32) {
    return Fail(Wrapf(ErrNoDataArea, "{}: frame has almost no contrast ({} to {})", lo, hi));
  }
  // The sum is made in int, so it does not wrap: 20 and 230 give 125, and 126 is the first bright
  // level.
  const uint8_t t = static_cast<uint8_t>((hi + lo) / 2);
  const BrightCounts counts = countBright(img, t, true, true);
  const LineFractions rowF = fractions(counts.rows, w);
  const LineFractions colF = fractions(counts.cols, h);

  const auto top = walkEdge(rowF.Bright, rowF.Dark, true, start);
  if (!top) return Fail(Wrapf(ErrNoDataArea, "{}: top edge: {}", top.error().Message()));
  const auto bottom = walkEdge(rowF.Bright, rowF.Dark, false, start);
  if (!bottom) return Fail(Wrapf(ErrNoDataArea, "{}: bottom edge: {}", bottom.error().Message()));
  const auto left = walkEdge(colF.Bright, colF.Dark, true, start);
  if (!left) return Fail(Wrapf(ErrNoDataArea, "{}: left edge: {}", left.error().Message()));
  const auto right = walkEdge(colF.Bright, colF.Dark, false, start);
  if (!right) return Fail(Wrapf(ErrNoDataArea, "{}: right edge: {}", right.error().Message()));

  // The bottom and right walks return the last line inside the area, so 1 is added to make the
  // rectangle half-open: a right index of 89 gives X1 = 90.
  const Rect r = ordered(Rect{static_cast<int>(*left), static_cast<int>(*top),
                              static_cast<int>(*right + 1), static_cast<int>(*bottom + 1)});
  if (r.Dx() <= 7 || r.Dy() <= 7) {
    return Fail(Wrapf(ErrNoDataArea, "{}: located area is {}x{}", r.Dx(), r.Dy()));
  }
  return r;
}

namespace {

// The values of ranks k1 and k2 (from 0) of an ascending sort of v, without sorting. Cell
// means lie in [0, 255]: they are counted into narrow buckets first, so only the values of
// the bucket that holds a rank need a selection, and none when that bucket holds one value
// only (the levels of a clean picture). Anything outside that range (or not a number) falls
// back to selections over a copy of every value.
std::pair<double, double> orderStatistics(std::span<const double> v, size_t k1, size_t k2) {
  constexpr int kPerUnit = 16;
  constexpr int kBuckets = 256 * kPerUnit;
  std::vector<uint32_t> count(kBuckets, 0);
  // Start values outside the range, so the first value in a bucket replaces both.
  std::vector<double> lo(kBuckets, 256), hi(kBuckets, -1);
  bool inRange = true;
  for (const double x : v) {
    // Written as a negation so that NaN fails it as well.
    if (!(x >= 0 && x < 256)) {
      inRange = false;
      break;
    }
    // Buckets are 1/16 wide: 127.3 * 16 = 2036.8 falls in bucket 2036.
    const size_t b = static_cast<size_t>(x * kPerUnit);
    ++count[b];
    lo[b] = x < lo[b] ? x : lo[b];
    hi[b] = x > hi[b] ? x : hi[b];
  }
  if (!inRange) {
    std::vector<double> copy(v.begin(), v.end());
    std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(k1), copy.end());
    // Saved now, because the second selection may move it; that selection works on any order of
    // the same values.
    const double first = copy[k1];
    std::nth_element(copy.begin(), copy.begin() + static_cast<ptrdiff_t>(k2), copy.end());
    return {first, copy[k2]};
  }
  // k must be less than v.size(), or the search runs past the last bucket. With 3 values in bucket
  // 0 and 5 in bucket 1, rank 4 stops at bucket 1 with below = 3 and takes its second smallest
  // value.
  auto select = [&](size_t k) {
    size_t below = 0;
    size_t b = 0;
    while (below + count[b] <= k) below += count[b++];
    if (lo[b] == hi[b]) return lo[b];
    std::vector<double> in;
    in.reserve(count[b]);
    for (const double x : v) {
      // Has to be the same expression as in the counting pass, so that exactly count[b] values are
      // gathered.
      if (static_cast<size_t>(x * kPerUnit) == b) in.push_back(x);
    }
    std::nth_element(in.begin(), in.begin() + static_cast<ptrdiff_t>(k - below), in.end());
    return in[k - below];
  };
  return {select(k1), select(k2)};
}

}  // namespace

// Takes the values at 5% and 95% of the sorted order rather than the minimum and maximum, so a few
// stray cells do not set the levels. For 100 means those are ranks 4 and 94.
modem::Calibration Calibrate(std::span<const double> means) {
  if (means.empty()) return {0, 255};
  const int64_t n = static_cast<int64_t>(means.size());
  const int64_t b =
      std::clamp<int64_t>(static_cast<int64_t>(0.05 * static_cast<double>(n - 1)), 0, n - 1);
  const int64_t w =
      std::clamp<int64_t>(static_cast<int64_t>(0.95 * static_cast<double>(n - 1)), 0, n - 1);
  const auto [black, white] =
      orderStatistics(means, static_cast<size_t>(b), static_cast<size_t>(w));
  // Levels less than 8 apart do not separate black from white, so the full range is returned, as
  // for empty input.
  if (white - black < 8) return {0, 255};
  return {black, white};
}

}  // namespace ferroglyph::geometry
