/*
 * Formats and draws a progress line that is rewritten in place. Update asks progressText for the
 * wording and redrawText for the carriage return and padding, at most once per interval; Clear,
 * also run by the destructor, blanks the line. Both rely on drawn_, the width to cover.
 */
#include "cli/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "cli/video_util.h"

namespace ferroglyph::cli {

std::string progressText(const std::string& label, int64_t done, int64_t total, double elapsed,
                         ProgressUnit unit) {
  const bool bytes = unit == ProgressUnit::Bytes;
  auto amount = [&](int64_t n) { return bytes ? humanBytes(n) : std::to_string(n); };
  const char* noun = bytes ? "" : " frames";
  std::string text;
  if (total > 0) {
    // Clamped so that 710 of an estimated 700 shows 100%, though the count still reads 710.
    const int64_t pct = std::clamp<int64_t>(done, 0, total) * 100 / total;
    text = fmt::format("{}: {} of {}{} ({}%)", label, amount(done), amount(total), noun, pct);
  } else {
    text = fmt::format("{}: {}{}", label, amount(done), noun);
  }
  // Past this point the rate is above zero, which the division for the time left needs. For 50 of
  // 200 frames after 10 seconds it is 5.0, leaving 150 / 5 = 30 seconds.
  if (done <= 0 || elapsed <= 0) return text;
  const double rate = static_cast<double>(done) / elapsed;
  if (bytes) {
    text += fmt::format(", {}/s", humanBytes(static_cast<int64_t>(rate)));
  } else {
    text += fmt::format(", {:.1f} frames/s", rate);
  }
  if (total > done) {
    text += fmt::format(", {} left", formatElapsed(static_cast<double>(total - done) / rate));
  }
  return text;
}

// (Built by appending: GCC 12 warns falsely about "\r" + std::string.)
std::string redrawText(const std::string& text, size_t previous) {
  std::string s(1, '\r');
  s.append(text);
  // A text of 26 over a line of 30 gets 4 blanks.
  if (previous > text.size()) s.append(previous - text.size(), ' ');
  return s;
}

std::string clearText(size_t previous) {
  std::string s(1, '\r');
  s.append(previous, ' ');
  s.push_back('\r');
  return s;
}

double ProgressLine::steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// start_ is computed from shown_ and clock_, so those must stay declared before it in the class. A
// hidden line never calls the clock.
ProgressLine::ProgressLine(std::ostream* out, bool shown, std::string label, int64_t total,
                           Clock clock, ProgressUnit unit)
    : out_(out),
      shown_(shown && out != nullptr),
      label_(std::move(label)),
      total_(total),
      clock_(std::move(clock)),
      unit_(unit),
      start_(shown_ ? clock_() : 0),
      lastDraw_(start_) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(int64_t done) {
  if (!shown_) return;
  const double now = clock_();
  if (now - lastDraw_ < kInterval) return;
  lastDraw_ = now;
  const std::string text = progressText(label_, done, total_, now - start_, unit_);
  *out_ << redrawText(text, drawn_) << std::flush;
  // Keeps the widest text since the last Clear: 40 followed by 36 stays 40.
  drawn_ = std::max(drawn_, text.size());
}

void ProgressLine::Clear() {
  if (!shown_ || drawn_ == 0) return;
  *out_ << clearText(drawn_) << std::flush;
  // Makes a second Clear, such as the destructor's, write nothing.
  drawn_ = 0;
}

}  // namespace ferroglyph::cli
