// Locate (and the sampling and calibration that follow it) on arbitrary small pictures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_picture.h"
#include "geometry/geometry.h"

using namespace ferroglyph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // Width and height from the first two bytes (1..128), spare stride bytes from the third,
  // margin and cell size of a rendered picture from the next two.
  const int w = 1 + data[0] % 128;
  const int h = 1 + data[1] % 128;
  const int pad = data[2] % 4;
  const int64_t margin = 4 + data[3] % 6;
  const int64_t cell = 1 + data[4] % 5;
  data += 5;
  size -= 5;

  GreyFrame img;
  if (pad == 3 && w >= 12 && h >= 12) {
    // A rendered frame of a small geometry, then pixels set by (position, value) pairs, so
    // that the search reaches pictures with a quiet zone, a border and cells.
    const geometry::Geometry g{w, h, margin, cell};
    const auto [cols, rows] = g.Grid();
    if (!g.Validate()) return 0;
    const Bytes symbols = fuzz::repeated(data, size, static_cast<size_t>(cols * rows));
    auto r = geometry::Render(g, symbols, [](uint8_t s) { return s & 0x80 ? 255 : 0; });
    if (!r) abort();
    img = std::move(*r);
    fuzz::setPixels(img, data, size);
  } else {
    // The rest of the input paints the pixels in order, repeating when it runs out.
    img = fuzz::pictureOf(w, h, pad, data, size);
  }

  auto rect = geometry::Locate(img);
  if (!rect) return 0;
  if (rect->X0 < 0 || rect->Y0 < 0 || rect->X1 > w || rect->Y1 > h || rect->Dx() <= 7 ||
      rect->Dy() <= 7) {
    abort();  // a located area always lies inside the picture
  }
  const int64_t cols = 1 + (size > 0 ? data[0] % 16 : 0);
  const int64_t rows = 1 + (size > 1 ? data[1] % 16 : 0);
  auto means = geometry::Sample(img, *rect, cols, rows);
  if (means) {
    const modem::Calibration cal = geometry::Calibrate(*means);
    if (cal.Black < 0 || cal.White > 255) abort();
  }
  return 0;
}
