// Test helpers: reading the shared known-answer files and hex conversion.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ferroglyph::pq::tv {

// FG_VECTORS_DIR is a macro the build must define. It names the root that every relative path here
// hangs from.
inline std::string VectorPath(std::string_view rel) {
  return std::string(FG_VECTORS_DIR) + "/" + std::string(rel);
}

// A file that cannot be opened records a test failure but does not stop the test: the caller gets
// an empty string.
inline std::string ReadText(std::string_view rel) {
  std::ifstream in(VectorPath(rel), std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << VectorPath(rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty text is not valid JSON, so after a failed read the parse throws and ends the test.
inline nlohmann::json LoadJson(std::string_view rel) {
  return nlohmann::json::parse(ReadText(rel));
}

inline Bytes Hex(std::string_view s) {
  Bytes out;
  EXPECT_TRUE(HexDecode(s, out)) << "bad hex in test data";
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) { return HexEncode(b); }

}  // namespace ferroglyph::pq::tv
