// Shared helpers of the container tests: messages of results and bodies to pack.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace ferroglyph::container::testing {

// The error's message, or "ok" when there is none.
template <class T>
std::string Msg(const Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

// n bytes of text made of a few words: it compresses well.
inline Bytes Text(size_t n) {
  Bytes b;
  const std::string_view words[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon, "};
  for (size_t i = 0; b.size() < n; ++i) {
    const auto w = words[(i * 7 + i / 3) % 5];
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

// n random bytes: they do not compress.
inline Bytes Random(size_t n) {
  Bytes b(n);
  if (n != 0) randombytes_buf(b.data(), b.size());  // an empty vector's data() may be null
  return b;
}

}  // namespace ferroglyph::container::testing
