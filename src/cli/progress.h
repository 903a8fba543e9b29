// The progress line of long video work: one line on standard error, redrawn in place a few
// times a second while frames go by (frames done of total, rate, time left) and wiped before
// the command prints its report. Commands show it only when standard error is a terminal, so
// their output to files and pipes is the same with or without it.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace ferroglyph::cli {

// What a progress line counts.
enum class ProgressUnit { Frames, Bytes };

// "Encoding: 120 of 700 frames (17%), 30.0 frames/s, 19s left". With no known total (0 or
// less) only the count and the rate: "Decoding: 120 frames, 30.0 frames/s". The rate and time
// left appear once a frame is done and time has passed; no time left once the total is done.
// In bytes: "Downloading: 3.0 MiB of 12.0 MiB (25%), 1.5 MiB/s, 6s left".
std::string progressText(const std::string& label, int64_t done, int64_t total, double elapsed,
                         ProgressUnit unit = ProgressUnit::Frames);

// Puts text over the line drawn before, whose length was `previous`: back to the line's
// start, the text, and blanks over whatever the earlier line had beyond it.
std::string redrawText(const std::string& text, size_t previous);
// Wipes a line of length `previous` and leaves the cursor at its start.
std::string clearText(size_t previous);

class ProgressLine {
 public:
  // Seconds on a steady clock.
  using Clock = std::function<double()>;
  static double steadySeconds();

  // Draws on out only when shown is true; otherwise every call does nothing.
  ProgressLine(std::ostream* out, bool shown, std::string label, int64_t total,
               Clock clock = steadySeconds, ProgressUnit unit = ProgressUnit::Frames);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Wipes the line, so an error message that follows starts on a clean line.
  ~ProgressLine();

  // Frames (or bytes) done so far; the line is redrawn when kInterval has passed since the
  // last drawing (or since the start).
  void Update(int64_t done);
  // A total learnt on the way (a download whose size is known only once it has begun).
  void SetTotal(int64_t total) { total_ = total; }
  // Wipes the line if one is drawn; a later Update draws it again.
  void Clear();

  static constexpr double kInterval = 0.25;

 private:
  std::ostream* out_;
  bool shown_;
  std::string label_;
  int64_t total_;
  Clock clock_;
  ProgressUnit unit_;
  double start_;
  double lastDraw_;
  size_t drawn_ = 0;  // length of the line on screen, 0 when none
};

}  // namespace ferroglyph::cli
