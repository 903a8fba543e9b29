// Small pieces of the video commands: integer lists, frame resizing and elapsed time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/grey.h"

namespace ferroglyph::cli {

// "20, ,26" -> {20, 26}: blanks dropped, empty fields skipped, each field read as a leading
// decimal integer.
Result<std::vector<int64_t>> parseInts(const std::string& text);

// Comma separated video rates in kilobits per second: "70k,150k,1.5M" or plain numbers of
// kilobits ("70,150,1500"). Blanks are dropped and empty fields skipped; a rate must be a
// whole number of kilobits per second from 1 to 1000000.
Result<std::vector<int64_t>> parseRates(const std::string& text);

// Each frame resized to w x h by averaging whole boxes of source pixels.
std::vector<GreyFrame> resizeFrames(const std::vector<GreyFrame>& frames, int w, int h);

// Whole seconds as unit-letter groups: 0s, 42s, 1m5s, 2m0s, 1h0m0s.
std::string formatElapsed(double seconds);

}  // namespace ferroglyph::cli
