// The package's own steps of finding a data area, shared by Locate (geometry.cpp) and the rescue
// locators (locate.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "geometry/geometry.h"

namespace ferroglyph::geometry {

// True when the pixel buffer holds every row the frame claims.
bool wellFormed(const GreyFrame& img);

// r with its corners swapped where needed, so that X0 <= X1 and Y0 <= Y1.
Rect ordered(Rect r);

// Bright-pixel counts of every row and every column in one pass over the picture.
struct BrightCounts {
  std::vector<uint32_t> rows;
  std::vector<uint32_t> cols;
};

// The counts of pixels brighter than t, of the rows and of the columns asked for.
BrightCounts countBright(const GreyFrame& img, uint8_t t, bool wantRows, bool wantCols);

// The bright and dark shares of lines of `length` pixels from their bright counts.
LineFractions fractions(const std::vector<uint32_t>& counts, int length);

// The scan of findEdge, starting in the given state (1: looking for the quiet zone, 2: inside
// it).
Result<int64_t> walkEdge(std::span<const double> bright, std::span<const double> dark, bool forward,
                         int state);

// Locate, with every side's scan starting in the given state of walkEdge.
Result<Rect> locateFrom(const GreyFrame& img, int start);

}  // namespace ferroglyph::geometry
