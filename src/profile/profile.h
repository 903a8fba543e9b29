// Channel profiles: named, fixed sets of video parameters for one kind of channel, and the
// quantities derived from them (grid, bytes per frame, error-correction layout, cost).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "fec/fec.h"

namespace ferroglyph::profile {

// How a profile's survival was measured.
enum Evidence : int {
  EvidenceUnmeasured = 0,
  EvidenceLocal = 1,
  EvidencePlatform = 2,
};

// "unmeasured", "local", "platform"; any other value prints "unmeasured".
std::string_view String(Evidence e);

struct VideoCost;

// The longest a picture may be held: beyond it a video grows long for little gain.
inline constexpr int kMaxHold = 8;

struct Profile {
  std::string Name;     // registry key, lower case
  std::string Summary;  // one-line description shown to users
  int Width = 0;        // frame width in pixels
  int Height = 0;       // frame height in pixels
  int FPS = 0;          // frames per second of the video
  int CellSize = 0;     // side of a square cell in pixels
  int Levels = 0;       // grey levels per cell: 2, 4 or 16
  int Margin = 0;       // pixels between the frame edge and the cell grid on every side
  double IntraParityRatio = 0;  // share of the intra-frame shards that are parity
  int InterData = 0;            // data frames per inter-frame block
  int InterParity = 0;          // parity frames per inter-frame block
  profile::Evidence Evidence = EvidenceUnmeasured;
  std::string EvidenceNote;  // short note on that measurement
  // Video frames each picture is shown for. A platform re-encoding at a low rate spends its
  // bits on pictures that change; one held for several frames is drawn whole once and then
  // repeated almost for free. Throughput is divided by it.
  int Hold = 1;
  // Whether the first block's pictures are also shown once before the video proper. A
  // platform's two-pass encoder starves the first seconds of a video and gives the rest more;
  // the lead-in takes that loss (its pictures are repeated readings, nothing else).
  bool LeadIn = false;

  // (cols, rows) of the cell grid; (0, 0) when the margins leave nothing. CellSize must be
  // positive.
  std::pair<int, int> Grid() const;
  // 1, 2 or 4 for 2, 4 or 16 levels; 0 for any other level count.
  int BitsPerCell() const;
  // Bytes carried by one frame's cells.
  int64_t RawBytesPerFrame() const;
  // The error-correction layout of the frames.
  Result<fec::Layout> Layout() const;
  // Container bytes carried per frame on average, parity and headers excluded; 0 when the
  // layout cannot be built.
  int64_t PayloadBytesPerFrame() const;
  // Pictures of the video for a sealed container of n bytes: the layout's frames, plus one
  // block with LeadIn.
  int64_t Pictures(int64_t n) const;
  // Frames of video for n bytes: Pictures(n) * Hold.
  int64_t VideoFrames(int64_t n) const;
  // Container bytes carried per second of video: PayloadBytesPerFrame * FPS / Hold.
  double BytesPerSecond() const;
  // Frame bytes spent per container byte beyond the first; 0 when the layout cannot be built.
  double Redundancy() const;
  Status Validate() const;
  // The video cost of carrying a sealed container of `sealed` bytes made from `input` bytes.
  VideoCost Estimate(int64_t input, int64_t sealed) const;
};

// The result of Profile::Estimate. Fields that are not computed stay zero.
struct VideoCost {
  profile::Profile Profile;
  int64_t InputBytes = 0;
  int64_t SealedBytes = 0;
  int64_t Frames = 0;
  double Seconds = 0;
  double BytesPerSecond = 0;
  double Ratio = 0;
};

// The registry keys in ascending byte order: "archive", "social", "social-hd".
std::vector<std::string> Names();
// Copies of all profiles in the order of Names.
std::vector<Profile> All();
// The profile of that name, ignoring surrounding white space and case.
Result<Profile> Lookup(std::string_view name);
// The profile of that name as Lookup finds it, or every profile when the name is empty (a
// command's -profile left out).
Result<std::vector<Profile>> NamedOrAll(std::string_view name);

}  // namespace ferroglyph::profile

template <>
struct fmt::formatter<ferroglyph::profile::Evidence> : fmt::formatter<std::string_view> {
  auto format(ferroglyph::profile::Evidence e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ferroglyph::profile::String(e), ctx);
  }
};
