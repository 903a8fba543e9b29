// The rescue locators: finding the data area of pictures that went through bars, crops or
// reframing, where Locate cannot find the quiet zone and border where Render put them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "geometry/geometry.h"
#include "geometry/scan.h"

namespace ferroglyph::geometry {

namespace {

// Bars: every pixel of a bar line lies within kBarSpread of the level of the picture's outermost
// line on that side (compression leaves flat areas almost untouched, and rings a little where
// the bar meets the picture).
constexpr int kBarSpread = 24;

// The picture inside r, clipped to the picture; a copy.
GreyFrame cropOf(const GreyFrame& img, Rect r) {
  GreyFrame out(r.Dx(), r.Dy());
  // An empty area (clipped away) has no rows to copy from or to.
  if (r.Dx() <= 0) return out;
  for (int y = 0; y < r.Dy(); ++y) {
    std::memcpy(out.Row(y), img.Row(r.Y0 + y) + r.X0, static_cast<size_t>(r.Dx()));
  }
  return out;
}

Rect clipTo(const GreyFrame& img, Rect r) {
  r = ordered(r);
  r.X0 = std::clamp(r.X0, 0, img.Width);
  r.X1 = std::clamp(r.X1, 0, img.Width);
  r.Y0 = std::clamp(r.Y0, 0, img.Height);
  r.Y1 = std::clamp(r.Y1, 0, img.Height);
  return r;
}

bool wholePicture(const GreyFrame& img, Rect r) {
  return r.X0 == 0 && r.Y0 == 0 && r.X1 == img.Width && r.Y1 == img.Height;
}

// True when pixels [from, to) of row y all lie within kBarSpread of level.
bool flatRow(const GreyFrame& img, int y, int from, int to, int level) {
  const uint8_t* p = img.Row(y);
  int lo = 255, hi = 0;
  for (int x = from; x < to; ++x) {
    lo = std::min<int>(lo, p[x]);
    hi = std::max<int>(hi, p[x]);
  }
  return hi - level <= kBarSpread && level - lo <= kBarSpread;
}

bool flatCol(const GreyFrame& img, int x, int from, int to, int level) {
  int lo = 255, hi = 0;
  for (int y = from; y < to; ++y) {
    const int v = img.At(x, y);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return hi - level <= kBarSpread && level - lo <= kBarSpread;
}

// The level of a line: its middle pixel's.
int rowLevel(const GreyFrame& img, int y) { return img.At(img.Width / 2, y); }
int colLevel(const GreyFrame& img, int x) { return img.At(x, img.Height / 2); }

// Sum over the picture's columns of the absolute steps between rows y and y + 1 (rows) or, over
// its rows, between columns x and x + 1 (cols): cell edges show as peaks at the cell pitch.
std::vector<double> stepProfile(const GreyFrame& img, bool rows) {
  const int w = img.Width, h = img.Height;
  std::vector<double> g(static_cast<size_t>(std::max(0, (rows ? h : w) - 1)), 0.0);
  if (rows) {
    for (int y = 0; y + 1 < h; ++y) {
      const uint8_t* a = img.Row(y);
      const uint8_t* b = img.Row(y + 1);
      uint32_t sum = 0;
      for (int x = 0; x < w; ++x) sum += static_cast<uint32_t>(std::abs(a[x] - b[x]));
      g[static_cast<size_t>(y)] = sum;
    }
  } else {
    std::vector<uint32_t> acc(g.size(), 0);
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = img.Row(y);
      for (int x = 0; x + 1 < w; ++x)
        acc[static_cast<size_t>(x)] += static_cast<uint32_t>(std::abs(a[x] - a[x + 1]));
    }
    for (size_t k = 0; k < g.size(); ++k) g[k] = acc[k];
  }
  return g;
}

// The profile's value at a fractional position (linear between samples, 0 outside).
double at(const std::vector<double>& g, double pos) {
  if (!(pos >= 0) || pos > static_cast<double>(g.size()) - 1) return 0;
  const size_t k = static_cast<size_t>(pos);
  const double f = pos - static_cast<double>(k);
  return k + 1 < g.size() ? g[k] * (1 - f) + g[k + 1] * f : g[k];
}

// How well n cells of the given pitch starting at `start` line up with the steps: the mean
// step at the n - 1 edges between cells (the outer edges may lie outside the picture).
double alignment(const std::vector<double>& g, double start, double pitch, int64_t n) {
  double sum = 0;
  for (int64_t i = 1; i < n; ++i) sum += at(g, start + static_cast<double>(i) * pitch - 1);
  return sum;
}

// Start and pitch of n cells along one axis of extent `len`: kept from found edges, else
// searched for the best alignment with the steps. pitch <= 0 means unknown.
std::pair<double, double> fitAxis(const std::vector<double>& g, int64_t len, int64_t n,
                                  std::optional<int64_t> first, std::optional<int64_t> last,
                                  double pitch) {
  const double dn = static_cast<double>(n);
  if (first && last)
    return {static_cast<double>(*first), static_cast<double>(*last + 1 - *first) / dn};
  // Pitches to try: the known one, or within 10% of the whole extent's share.
  double lo = pitch, hi = pitch, step = 1;
  if (pitch <= 0) {
    const double p0 = static_cast<double>(len) / dn;
    lo = 0.9 * p0;
    hi = 1.1 * p0;
    step = std::max(0.005, p0 / 1000);
  }
  double bestScore = -1, bestStart = 0, bestPitch = lo;
  for (double p = lo; p <= hi + 1e-9; p += step) {
    if (first || last) {
      const double start =
          first ? static_cast<double>(*first) : static_cast<double>(*last + 1) - dn * p;
      const double score = alignment(g, start, p, n);
      if (score > bestScore) bestScore = score, bestStart = start, bestPitch = p;
      continue;
    }
    // Neither edge: centred, then shifted by up to half a cell either way.
    const double centred = (static_cast<double>(len) - dn * p) / 2;
    for (double d = -p / 2; d <= p / 2; d += 0.25) {
      const double score = alignment(g, centred + d, p, n);
      if (score > bestScore) bestScore = score, bestStart = centred + d, bestPitch = p;
    }
  }
  return {bestStart, bestPitch};
}

std::optional<int64_t> edgeOrNothing(const Result<int64_t>& r) {
  return r ? std::optional<int64_t>(*r) : std::nullopt;
}

}  // namespace

Rect ContentInsideBars(const GreyFrame& img) {
  Rect r{0, 0, img.Width, img.Height};
  if (img.Width < 8 || img.Height < 8 || !wellFormed(img)) return r;
  // Rows first, over the whole width; then columns between the row bars.
  const int top = rowLevel(img, 0);
  while (r.Y0 < r.Y1 && flatRow(img, r.Y0, 0, img.Width, top)) ++r.Y0;
  const int bottom = rowLevel(img, img.Height - 1);
  while (r.Y1 > r.Y0 && flatRow(img, r.Y1 - 1, 0, img.Width, bottom)) --r.Y1;
  if (r.Y1 - r.Y0 < 8) return Rect{0, 0, img.Width, img.Height};  // flat all over: no bars
  const int left = colLevel(img, 0);
  while (r.X0 < r.X1 && flatCol(img, r.X0, r.Y0, r.Y1, left)) ++r.X0;
  const int right = colLevel(img, img.Width - 1);
  while (r.X1 > r.X0 && flatCol(img, r.X1 - 1, r.Y0, r.Y1, right)) --r.X1;
  if (r.X1 - r.X0 < 8) return Rect{0, 0, img.Width, img.Height};
  return r;
}

Result<Rect> LocateIn(const GreyFrame& img, Rect within, bool fromBorder) {
  const int start = fromBorder ? 2 : 1;
  if (!wellFormed(img))
    return Fail(Wrapf(ErrNoDataArea, "{}: frame is {}x{}", img.Width, img.Height));
  const Rect c = clipTo(img, within);
  if (wholePicture(img, c)) return locateFrom(img, start);
  auto r = locateFrom(cropOf(img, c), start);
  if (!r) return r;
  return Rect{r->X0 + c.X0, r->Y0 + c.Y0, r->X1 + c.X0, r->Y1 + c.Y0};
}

Result<Rect> FitGrid(const GreyFrame& img, Rect within, int64_t cols, int64_t rows,
                     bool loneEdges) {
  if (cols <= 0 || rows <= 0)
    return Fail(Wrapf(ErrInvalidParameters, "{}: {}x{} grid", cols, rows));
  if (!wellFormed(img))
    return Fail(Wrapf(ErrNoDataArea, "{}: frame is {}x{}", img.Width, img.Height));
  const Rect c = clipTo(img, within);
  const GreyFrame crop = wholePicture(img, c) ? GreyFrame() : cropOf(img, c);
  const GreyFrame& pic = wholePicture(img, c) ? img : crop;
  const int w = pic.Width, h = pic.Height;
  if (w < 8 || h < 8) return Fail(Wrapf(ErrNoDataArea, "{}: frame is {}x{}", w, h));
  const auto [lo, hi] = extremes(pic);
  if (hi - lo < 32) {
    return Fail(Wrapf(ErrNoDataArea, "{}: frame has almost no contrast ({} to {})", lo, hi));
  }
  const uint8_t t = static_cast<uint8_t>((hi + lo) / 2);
  const BrightCounts counts = countBright(pic, t, true, true);
  const LineFractions rowF = fractions(counts.rows, w);
  const LineFractions colF = fractions(counts.cols, h);
  auto top = edgeOrNothing(walkEdge(rowF.Bright, rowF.Dark, true, 2));
  auto bottom = edgeOrNothing(walkEdge(rowF.Bright, rowF.Dark, false, 2));
  auto left = edgeOrNothing(walkEdge(colF.Bright, colF.Dark, true, 2));
  auto right = edgeOrNothing(walkEdge(colF.Bright, colF.Dark, false, 2));
  // Where the border is gone, the scan may stop at a mostly dark line of cells instead. Cells
  // are square: an axis whose two edges are found gives the other its pitch, and when both
  // axes are found but disagree, the one that spans more of the picture is kept.
  auto pitchOf = [](const std::optional<int64_t>& a, const std::optional<int64_t>& b, int64_t n) {
    return a && b && *b >= *a ? static_cast<double>(*b + 1 - *a) / static_cast<double>(n) : 0.0;
  };
  double px = pitchOf(left, right, cols);
  double py = pitchOf(top, bottom, rows);
  // Two edges that cross, or enclose less than half the picture, are two lines of cells.
  if (left && right && (px <= 0 || px * static_cast<double>(cols) < 0.5 * w)) {
    left.reset(), right.reset(), px = 0;
  }
  if (top && bottom && (py <= 0 || py * static_cast<double>(rows) < 0.5 * h)) {
    top.reset(), bottom.reset(), py = 0;
  }
  if (px > 0 && py > 0 && std::fabs(px - py) > 0.03 * std::max(px, py)) {
    const double spanX = px * static_cast<double>(cols) / w;
    const double spanY = py * static_cast<double>(rows) / h;
    if (spanX >= spanY) {
      top.reset(), bottom.reset(), py = 0;
    } else {
      left.reset(), right.reset(), px = 0;
    }
  }
  // A lone edge is kept only when the grid it starts fits the picture to within a cell.
  auto fits = [](std::optional<int64_t>& first, std::optional<int64_t>& last, int64_t n,
                 int64_t len, double pitch) {
    if (pitch <= 0 || (first && last)) return;
    const double extent = pitch * static_cast<double>(n);
    if (first && static_cast<double>(*first) + extent > static_cast<double>(len) + pitch)
      first.reset();
    if (last && static_cast<double>(*last + 1) - extent < -pitch) last.reset();
  };
  fits(left, right, cols, w, px > 0 ? px : py);
  fits(top, bottom, rows, h, py > 0 ? py : px);
  if (!loneEdges) {
    if (!(left && right)) left.reset(), right.reset();
    if (!(top && bottom)) top.reset(), bottom.reset();
  }
  const std::vector<double> gx = stepProfile(pic, false);
  const std::vector<double> gy = stepProfile(pic, true);
  const auto [x0, fx] = fitAxis(gx, w, cols, left, right, px > 0 ? px : py);
  const auto [y0, fy] = fitAxis(gy, h, rows, top, bottom, py > 0 ? py : fx);
  const Rect r{static_cast<int>(std::lround(x0)) + c.X0, static_cast<int>(std::lround(y0)) + c.Y0,
               static_cast<int>(std::lround(x0 + fx * static_cast<double>(cols))) + c.X0,
               static_cast<int>(std::lround(y0 + fy * static_cast<double>(rows))) + c.Y0};
  if (r.Dx() < cols || r.Dy() < rows) {
    return Fail(Wrapf(ErrNoDataArea, "{}: located area is {}x{}", r.Dx(), r.Dy()));
  }
  return r;
}

}  // namespace ferroglyph::geometry
