// Where cells sit in a picture: rendering a frame (quiet zone, border, cells), sampling the
// cells of a located data area, finding that area again in a received picture, and deriving
// the black and white references of its cells.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/grey.h"
#include "modem/modem.h"

namespace ferroglyph::geometry {

inline const Error ErrInvalidParameters = Error::Kind("geometry: invalid parameters");
inline const Error ErrNoDataArea = Error::Kind("geometry: no data area found in frame");

struct Point {
  int64_t X = 0;
  int64_t Y = 0;
};

// A picture size, the margin from each edge to the cell grid, and the side of a cell.
struct Geometry {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Margin = 0;
  int64_t CellSize = 0;

  Status Validate() const;
  // (cols, rows); (0, 0) when the margins leave no room. Needs a positive CellSize.
  std::pair<int64_t, int64_t> Grid() const;
  // From (Margin, Margin) to (Margin + cols * CellSize, Margin + rows * CellSize).
  Rect DataArea() const;
  // max(2, Margin / 2).
  int64_t borderWidth() const;
};

// The grey level of a symbol; only its low 8 bits are painted.
using Colour = std::function<int(uint8_t)>;

// A new picture of Width x Height: white quiet zone, black border ring, then one flat cell per
// symbol in row-major order.
Result<GreyFrame> Render(const Geometry& g, ByteView symbols, const Colour& colour);

// Sets every pixel of the rectangle between the two corners that lies inside the picture.
void fill(GreyFrame& img, Point a, Point b, uint8_t level);

// The mean grey value of the middle half of every cell of a cols x rows grid spread over
// `area`, row-major.
Result<std::vector<double>> Sample(const GreyFrame& img, Rect area, int64_t cols, int64_t rows);

// The mean grey value of the pixels a fractional rectangle covers (at least one pixel when it
// lies inside the picture); 0 when it covers none.
double meanRegion(const GreyFrame& img, double x0, double y0, double x1, double y1);

// Finds the data area from the quiet zone and border that Render draws.
Result<Rect> Locate(const GreyFrame& img);

// When Locate cannot find the quiet zone and border where Render put them, these find the data
// area of pictures that went through bars, crops or reframing. Their guesses are only guesses:
// the caller must check what it reads there (the frame codec checks every frame's CRCs).

// The rectangle inside uniform bars: whole rows and columns of one flat grey value (of any
// level) at the picture's edges, as pillarboxing and letterboxing leave them. The whole picture
// when there are none.
Rect ContentInsideBars(const GreyFrame& img);

// Locate confined to `within` (clipped to the picture). With fromBorder, every side's scan
// starts as if already inside the quiet zone, so an area whose quiet zone was cut away is still
// found from its border.
Result<Rect> LocateIn(const GreyFrame& img, Rect within, bool fromBorder);

// A data area of cols x rows square cells inside `within`: the sides whose border is found keep
// it, the others are placed at the cell pitch from them, or, when neither side of an axis is
// found, centred and shifted to where the cell edges of the picture line up best. Without
// loneEdges, an axis with only one edge found is fitted as if it had none (that edge may be a
// mostly dark line of cells where the border was cut away).
Result<Rect> FitGrid(const GreyFrame& img, Rect within, int64_t cols, int64_t rows,
                     bool loneEdges);

// The darkest and brightest byte of the pixel buffer.
std::pair<uint8_t, uint8_t> extremes(const GreyFrame& img);

// For every line, the share of its pixels brighter than the threshold and the share at or
// below it.
struct LineFractions {
  std::vector<double> Bright;
  std::vector<double> Dark;
};

LineFractions scanRows(const GreyFrame& img, uint8_t threshold);
LineFractions scanCols(const GreyFrame& img, uint8_t threshold);

// Walks the lines from index 0 (forward) or from the last (backward) through quiet zone and
// border and returns the index of the first data line seen from that side.
Result<int64_t> findEdge(std::span<const double> bright, std::span<const double> dark,
                         bool forward);

// Black and white references from the 5th and 95th percentile of the cell means; {0, 255}
// when there are none or they lie closer than 8 apart.
modem::Calibration Calibrate(std::span<const double> means);

}  // namespace ferroglyph::geometry
