/*
 * Parses the number lists given to the video commands, scales grey frames and words elapsed times.
 * Both list parsers split their text with the same helper, which never yields an empty field, so
 * they may look at a field's first character unchecked. Either one fails as a whole on the first
 * bad field, and also when no field is left. Nothing is kept between calls.
 */
#include "cli/video_util.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"

namespace ferroglyph::cli {

namespace {

// The fields of a comma separated list: blanks dropped, empty fields skipped.
std::vector<std::string> listFields(const std::string& text) {
  std::string s;
  for (char c : text) {
    // Blanks inside a field go as well, so "2 0" reads as 20.
    if (c != ' ') s += c;
  }
  std::vector<std::string> fields;
  size_t start = 0;
  // The bound includes s.size() so that the last field is reached; with no comma left, start
  // becomes s.size() + 1 and the loop ends.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) fields.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return fields;
}

}  // namespace

Result<std::vector<int64_t>> parseInts(const std::string& text) {
  std::vector<int64_t> out;
  for (const std::string& field : listFields(text)) {
    size_t i = 0;
    bool neg = false;
    if (field[0] == '+' || field[0] == '-') {
      neg = field[0] == '-';
      i = 1;
    }
    // Only the first character after the sign must be a digit. Reading stops at the next one that
    // is not, so "20px" gives 20.
    if (i >= field.size() || field[i] < '0' || field[i] > '9') {
      return Fail(Errorf("{} is not a number", Quote(field)));
    }
    // Accumulate as a negative number so the most negative value fits.
    int64_t v = 0;
    bool overflow = false;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
      int d = field[i] - '0';
      // Tests before multiplying, since signed overflow is undefined. The division rounds towards
      // zero, which makes the bound exact: at -922337203685477580 a further 8 still fits and a 9
      // does not.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
      v = overflow ? v : v * 10 - d;
    }
    // The most negative value has no positive counterpart, so it is accepted only with a minus
    // sign.
    if (overflow || (!neg && v == std::numeric_limits<int64_t>::min())) {
      return Fail(Errorf("{} is not a number", Quote(field)));
    }
    out.push_back(neg ? v : -v);
  }
  if (out.empty()) return Fail(Errorf("no values given"));
  return out;
}

Result<std::vector<int64_t>> parseRates(const std::string& text) {
  std::vector<int64_t> out;
  for (const std::string& field : listFields(text)) {
    // Thousandths of a kilobit: whole digits, an optional fraction, then the unit.
    size_t i = 0;
    int64_t milli = 0;
    int digits = 0, decimals = -1;
    for (; i < field.size(); ++i) {
      const char c = field[i];
      if (c == '.' && decimals < 0) {
        decimals = 0;
        continue;
      }
      if (c < '0' || c > '9') break;
      // At most ten digits, three of them decimals, keep the scaling below under 10^16, well
      // inside 64 bits.
      if (decimals >= 3 || digits >= 10) return Fail(Errorf("{} is not a rate", Quote(field)));
      milli = milli * 10 + (c - '0');
      ++digits;
      if (decimals >= 0) ++decimals;
    }
    // Pads to three decimals: "1.5M" is 15 with one decimal, becomes 1500 here, 1500000 after the
    // unit, and is returned as 1500.
    for (int d = std::max(decimals, 0); d < 3; ++d) milli *= 10;
    const std::string unit = field.substr(i);
    if (unit == "M" || unit == "m") {
      milli *= 1000;
    } else if (!unit.empty() && unit != "k" && unit != "K") {
      return Fail(Errorf("{} is not a rate", Quote(field)));
    }
    // Refuses fractions of a kilobit, such as "1.5k", along with rates out of range.
    if (digits == 0 || milli % 1000 != 0 || milli < 1000 || milli > int64_t{1000000} * 1000) {
      return Fail(Errorf("{} is not a rate", Quote(field)));
    }
    out.push_back(milli / 1000);
  }
  if (out.empty()) return Fail(Errorf("no values given"));
  return out;
}

std::vector<GreyFrame> resizeFrames(const std::vector<GreyFrame>& frames, int w, int h) {
  std::vector<GreyFrame> out;
  out.reserve(frames.size());
  for (const auto& src : frames) {
    GreyFrame dst(w, h);
    const int64_t sw = src.Width, sh = src.Height;
    for (int j = 0; j < h; ++j) {
      int64_t y0 = sh * j / h;
      // Shrinking 3 rows to 2 gives the boxes 0 to 1 and 1 to 3. When enlarging, y0 + 1 keeps at
      // least one row in the box, so source pixels repeat.
      int64_t y1 = std::min<int64_t>(std::max<int64_t>(y0 + 1, sh * (j + 1) / h), sh);
      for (int k = 0; k < w; ++k) {
        int64_t x0 = sw * k / w;
        int64_t x1 = std::min<int64_t>(std::max<int64_t>(x0 + 1, sw * (k + 1) / w), sw);
        int64_t sum = 0, n = 0;
        for (int64_t y = y0; y < y1; ++y) {
          const uint8_t* row = src.Pix.data() + y * src.Stride;
          for (int64_t x = x0; x < x1; ++x) sum += row[x];
          n += std::max<int64_t>(0, x1 - x0);
        }
        if (n > 0) dst.Pix[static_cast<size_t>(j) * dst.Stride + k] = static_cast<uint8_t>(sum / n);
      }
    }
    out.push_back(std::move(dst));
  }
  return out;
}

std::string formatElapsed(double seconds) {
  // Rounded before it is split, so 59.6 gives 1m0s and not 60s.
  auto t = static_cast<int64_t>(std::llround(seconds));
  if (t < 60) return fmt::format("{}s", t);
  if (t < 3600) return fmt::format("{}m{}s", t / 60, t % 60);
  return fmt::format("{}h{}m{}s", t / 3600, (t % 3600) / 60, t % 60);
}

}  // namespace ferroglyph::cli
