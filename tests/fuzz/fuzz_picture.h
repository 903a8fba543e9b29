// Pictures made from a fuzzer's input: its bytes repeated over the pixels or the symbols of a
// picture to render, and single pixels set where the input says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/grey.h"
#include "support/picture.h"

namespace ferroglyph::fuzz {

// n bytes of the input, repeated from its start as often as needed; zeros when it is empty.
inline Bytes repeated(const uint8_t* data, size_t size, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = size ? data[i % size] : 0;
  return out;
}

// A w x h picture whose rows are `spare` bytes longer than it is wide, every byte of it (the
// spare ones too) the input repeated; white when the input is empty.
inline GreyFrame pictureOf(int w, int h, int spare, const uint8_t* data, size_t size) {
  GreyFrame img = flat(w, h, 255, spare);
  for (size_t i = 0; i < img.Pix.size() && size > 0; ++i) img.Pix[i] = data[i % size];
  return img;
}

// Sets pixels as the input's (position, value) triples say: two bytes of position, taken
// modulo the picture's bytes, then the value.
inline void setPixels(GreyFrame& img, const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 2 < size; i += 3) {
    img.Pix[((data[i] << 8) | data[i + 1]) % img.Pix.size()] = data[i + 2];
  }
}

}  // namespace ferroglyph::fuzz
