/*
 * Checks the progress line at two levels. The first tests cover the plain functions that build its
 * text and the carriage returns and spaces that redraw or wipe it. The others run a ProgressLine
 * on a clock the test moves by hand, so that when it draws, how it covers older text and what it
 * wipes at the end come out the same on every run.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ferroglyph::cli {
namespace {

// The time left is the remaining work over the mean rate: 120 frames in 4 s is 30.0 a second, and
// 580 / 30 gives 19s. A total of 0 means unknown, so share and time left are dropped. The share
// stops at 100% even when more is done than announced.
TEST(ProgressText, Table) {
  struct Case {
    const char* what;
    int64_t done;
    int64_t total;
    double elapsed;
    const char* want;
  };
  const Case cases[] = {
      {"start: no rate yet", 0, 700, 0.4, "Encoding: 0 of 700 frames (0%)"},
      {"no time passed", 5, 700, 0, "Encoding: 5 of 700 frames (0%)"},
      {"middle", 120, 700, 4, "Encoding: 120 of 700 frames (17%), 30.0 frames/s, 19s left"},
      {"minutes left", 10, 2000, 2, "Encoding: 10 of 2000 frames (0%), 5.0 frames/s, 6m38s left"},
      {"unknown total", 120, 0, 4, "Encoding: 120 frames, 30.0 frames/s"},
      {"done", 700, 700, 20, "Encoding: 700 of 700 frames (100%), 35.0 frames/s"},
      {"more than announced", 710, 700, 20, "Encoding: 710 of 700 frames (100%), 35.5 frames/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progressText("Encoding", c.done, c.total, c.elapsed), c.want);
  }
  const int64_t MiB = 1 << 20;
  const Case bytes[] = {
      {"bytes, start", 0, 12 * MiB, 0.5, "Downloading: 0 B of 12.0 MiB (0%)"},
      {"bytes, middle", 3 * MiB, 12 * MiB, 2,
       "Downloading: 3.0 MiB of 12.0 MiB (25%), 1.5 MiB/s, 6s left"},
      {"bytes, unknown size", 512, 0, 2, "Downloading: 512 B, 256 B/s"},
  };
  for (const Case& c : bytes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progressText("Downloading", c.done, c.total, c.elapsed, ProgressUnit::Bytes),
              c.want);
  }
}

// The second argument is the width already on screen: "abc" over 5 columns needs two spaces to
// hide the rest.
TEST(ProgressText, RedrawCoversTheLongerLineBeforeAndClearWipesIt) {
  EXPECT_EQ(redrawText("abc", 0), "\rabc");
  EXPECT_EQ(redrawText("abc", 5), "\rabc  ");
  EXPECT_EQ(redrawText("abcdef", 5), "\rabcdef");
  EXPECT_EQ(clearText(4), "\r    \r");
}

// A line on a fake clock: what it writes, and when.
struct FakeLine {
  std::ostringstream out;
  double now = 100;
  // Declared last, so it is built after the stream and clock it uses and destroyed before them;
  // its destructor may still write to out.
  ProgressLine line;
  FakeLine(bool shown, int64_t total)
      : line(&out, shown, "Decoding", total, [this] { return now; }) {}
};

TEST(ProgressLine, RedrawsAtMostEveryIntervalAndClearsItsOwnLine) {
  FakeLine f(true, 100);
  f.line.Update(1);
  EXPECT_EQ(f.out.str(), "") << "nothing before the first interval";
  // Half a second is enough for a draw. The rate is 10 / 0.5 = 20.0, and the 90 frames left take
  // 4.5 s, shown as 5s.
  f.now += 0.5;
  f.line.Update(10);
  const std::string first = "Decoding: 10 of 100 frames (10%), 20.0 frames/s, 5s left";
  EXPECT_EQ(f.out.str(), "\r" + first);
  f.now += 0.1;
  f.line.Update(11);
  EXPECT_EQ(f.out.str(), "\r" + first) << "too soon to redraw";
  f.now += 0.4;
  f.line.Update(100);
  // The shorter line covers what is left of the longer one.
  const std::string second = "Decoding: 100 of 100 frames (100%), 100.0 frames/s";
  const std::string both = "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' ');
  EXPECT_EQ(f.out.str(), both);
  f.line.Clear();
  // The wipe covers the first line's width, not the shorter second one's, since the padding
  // reached that far.
  EXPECT_EQ(f.out.str(), both + "\r" + std::string(first.size(), ' ') + "\r");
  f.line.Clear();
  EXPECT_EQ(f.out.str(), both + "\r" + std::string(first.size(), ' ') + "\r")
      << "a second clear writes nothing";
}

TEST(ProgressLine, WritesNothingWhenNotShownOrNeverDrawn) {
  {
    FakeLine f(false, 100);
    f.now += 5;
    f.line.Update(50);
    f.line.Clear();
    EXPECT_EQ(f.out.str(), "");
  }
  std::ostringstream out;
  double now = 0;
  {
    ProgressLine line(&out, true, "Decoding", 0, [&] { return now; });
    line.Update(3);  // quick work: done before the first interval
  }
  // Checked after the scope ends, so it also shows that the destructor of a line never drawn
  // writes nothing.
  EXPECT_EQ(out.str(), "");
}

TEST(ProgressLine, GoingOutOfScopeWipesADrawnLine) {
  std::ostringstream out;
  double now = 0;
  {
    // The inner scope ends the line while out and now, which it refers to, are still alive.
    ProgressLine line(&out, true, "Reading", 0, [&] { return now; });
    now = 1;
    line.Update(30);
  }
  const std::string drawn = "Reading: 30 frames, 30.0 frames/s";
  EXPECT_EQ(out.str(), "\r" + drawn + "\r" + std::string(drawn.size(), ' ') + "\r");
}

}  // namespace
}  // namespace ferroglyph::cli
