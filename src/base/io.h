// Reading until a buffer is full, for any reader that fills part of a span per call and
// reports 0 at the end of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace ferroglyph {

// Reads into `buf` until it is full or `read` reports the end; returns how many bytes came.
template <typename Reader>
Result<size_t> ReadFull(Reader&& read, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace ferroglyph
