// Locate, Sample and Calibrate on pictures up to the profiles' full size (1920 pixels a side),
// so that the long-row and wide-search paths run: a rendered frame of a geometry chosen by the
// input, then pixels overwritten as the input says (lines, spots, a shift of grey).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "fuzz/fuzz_picture.h"
#include "geometry/geometry.h"

using namespace ferroglyph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const int w = 64 + ((data[0] << 8) | data[1]) % (1920 - 63);
  const int h = 64 + ((data[2] << 8) | data[3]) % (1920 - 63);
  const int64_t margin = 4 + data[4] % 40;
  const int64_t cell = 1 + data[5] % 32;
  const int shift = static_cast<int8_t>(data[6]);
  const uint8_t mode = data[7];
  data += 8;
  size -= 8;

  const geometry::Geometry g{w, h, margin, cell};
  if (!g.Validate()) return 0;
  const auto [cols, rows] = g.Grid();
  const Bytes symbols = fuzz::repeated(data, size, static_cast<size_t>(cols * rows));
  auto r = geometry::Render(g, symbols, [](uint8_t s) { return s & 0x80 ? 255 : 0; });
  if (!r) std::abort();
  GreyFrame img = std::move(*r);
  if (mode & 1) {  // a shift of every grey, as a re-encoding's levels would
    for (auto& p : img.Pix) p = static_cast<uint8_t>(std::clamp(int{p} + shift, 0, 255));
  }
  // Triples (row or column, position, value): whole rows and columns painted over.
  for (size_t i = 0; i + 2 < size && i < 96; i += 3) {
    const int at = (data[i] << 8) | data[i + 1];
    if (data[i + 2] & 1) {
      const int y = at % h;
      std::fill_n(img.Pix.begin() + static_cast<ptrdiff_t>(y) * img.Stride, w, data[i + 2]);
    } else {
      const int x = at % w;
      for (int y = 0; y < h; ++y) img.Pix[static_cast<size_t>(y) * img.Stride + x] = data[i + 2];
    }
  }

  auto rect = geometry::Locate(img);
  if (!rect) return 0;
  if (rect->X0 < 0 || rect->Y0 < 0 || rect->X1 > w || rect->Y1 > h || rect->Dx() <= 7 ||
      rect->Dy() <= 7) {
    std::abort();  // a located area always lies inside the picture
  }
  auto means = geometry::Sample(img, *rect, cols, rows);
  if (means) {
    const modem::Calibration cal = geometry::Calibrate(*means);
    if (cal.Black < 0 || cal.White > 255) std::abort();
  }
  return 0;
}
