// An 8-bit luminance picture: pixel (x, y) is the byte at y * Stride + x; 0 black, 255 white.
#pragma once

#include <cstdint>
#include <vector>

namespace ferroglyph {

struct GreyFrame {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  std::vector<uint8_t> Pix;

  GreyFrame() = default;
  GreyFrame(int w, int h) : Width(w), Height(h), Stride(w), Pix(static_cast<size_t>(w) * h) {}

  uint8_t At(int x, int y) const { return Pix[static_cast<size_t>(y) * Stride + x]; }
  uint8_t& At(int x, int y) { return Pix[static_cast<size_t>(y) * Stride + x]; }
  uint8_t* Row(int y) { return Pix.data() + static_cast<size_t>(y) * Stride; }
  const uint8_t* Row(int y) const { return Pix.data() + static_cast<size_t>(y) * Stride; }
};

// A half-open rectangle [X0, X1) x [Y0, Y1) with X0 <= X1 and Y0 <= Y1.
struct Rect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  int Dx() const { return X1 - X0; }
  int Dy() const { return Y1 - Y0; }
  bool Empty() const { return X0 >= X1 || Y0 >= Y1; }
  bool operator==(const Rect&) const = default;
};

}  // namespace ferroglyph
