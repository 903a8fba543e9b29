// Pictures the tests build: flat ones, and others' with bars added or sides cut, as players and
// re-encoders change them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/grey.h"

namespace ferroglyph {

// A w x h picture of one grey level, each row `spare` bytes longer than the picture is wide.
inline GreyFrame flat(int w, int h, uint8_t level, int spare = 0) {
  GreyFrame f;
  f.Width = w;
  f.Height = h;
  f.Stride = w + spare;
  f.Pix.assign(static_cast<size_t>(f.Stride) * static_cast<size_t>(h), level);
  return f;
}

// The picture inside bars of one level, l, t, r and b pixels wide.
inline GreyFrame padded(const GreyFrame& src, int l, int t, int r, int b, uint8_t level) {
  GreyFrame out = flat(src.Width + l + r, src.Height + t + b, level);
  for (int y = 0; y < src.Height; ++y) {
    std::copy(src.Row(y), src.Row(y) + src.Width, out.Row(y + t) + l);
  }
  return out;
}

// The picture with l, t, r and b pixels cut from its sides.
inline GreyFrame cropped(const GreyFrame& src, int l, int t, int r, int b) {
  GreyFrame out(src.Width - l - r, src.Height - t - b);
  for (int y = 0; y < out.Height; ++y) {
    std::copy(src.Row(y + t) + l, src.Row(y + t) + l + out.Width, out.Row(y));
  }
  return out;
}

}  // namespace ferroglyph
