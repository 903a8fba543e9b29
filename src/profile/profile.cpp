/*
 * Holds the built-in video profiles and works out what each can carry. The figures build on one
 * another: the cell grid and the bits per cell give a frame's raw bytes, the error-correction
 * layout made from these gives the payload, and payload, frame rate and hold give speed and
 * length. Where no layout can be made, the payload and frame counts come out as 0; Validate
 * reports the reason.
 */
#include "profile/profile.h"

#include <algorithm>

#include "base/format.h"

namespace ferroglyph::profile {

namespace {

// The built-in profiles, sorted by name; built once and never changed.
const std::vector<Profile>& registry() {
  static const std::vector<Profile> profiles = [] {
    std::vector<Profile> v{
        {"archive",
         "dense, for channels that do not re-encode (disk, object storage, USB, torrent)", 1920,
         1080, 30, 4, 4, 16, 0.07, 64, 6, EvidenceLocal, "H.264 to CRF 23"},
        {"social", "toughest, for platforms, readable even from the bottom of the rendition ladder",
         1080, 1920, 30, 30, 2, 30, 0.25, 24, 8, EvidencePlatform, "YouTube, 9 renditions", 3,
         true},
        {"social-hd", "denser, for platforms, when you can retrieve at 426p or better", 1080, 1920,
         30, 15, 2, 30, 0.25, 24, 8, EvidencePlatform, "YouTube, 10 renditions", 6, true},
    };
    // Names, All and the list in Lookup's error take their order from this sort.
    std::sort(v.begin(), v.end(),
              [](const Profile& a, const Profile& b) { return a.Name < b.Name; });
    return v;
  }();
  return profiles;
}

}  // namespace

std::string_view String(Evidence e) {
  switch (e) {
    case EvidenceLocal:
      return "local";
    case EvidencePlatform:
      return "platform";
    default:
      return "unmeasured";
  }
}

// The margin comes off both sides and a partial cell at the edge is dropped: 1080x1920 with margin
// 30 and cell size 30 gives 34 by 62 cells. The sums are done in 64 bits so that doubling a large
// margin cannot overflow.
std::pair<int, int> Profile::Grid() const {
  const int64_t w = int64_t{Width} - 2 * int64_t{Margin};
  const int64_t h = int64_t{Height} - 2 * int64_t{Margin};
  if (w <= 0 || h <= 0 || CellSize <= 0) return {0, 0};
  return {static_cast<int>(w / CellSize), static_cast<int>(h / CellSize)};
}

// The base-2 logarithm of the supported level counts; 0 marks an unsupported one, which Validate
// relies on.
int Profile::BitsPerCell() const {
  switch (Levels) {
    case 2:
      return 1;
    case 4:
      return 2;
    case 16:
      return 4;
    default:
      return 0;
  }
}

int64_t Profile::RawBytesPerFrame() const {
  const auto [cols, rows] = Grid();
  // Bits short of a whole byte are lost: 34 by 62 cells at 1 bit are 2108 bits, so 263 bytes.
  return int64_t{cols} * rows * BitsPerCell() / 8;
}

Result<fec::Layout> Profile::Layout() const {
  return fec::NewLayout(RawBytesPerFrame(), InterData, InterParity, IntraParityRatio);
}

int64_t Profile::PayloadBytesPerFrame() const {
  const auto l = Layout();
  if (!l) return 0;
  // An average over the block, rounded down, so it is 0 when the block holds fewer payload bytes
  // than frames.
  return l->BlockPayload() / l->FramesPerBlock();
}

double Profile::Redundancy() const {
  const auto l = Layout();
  if (!l || l->BlockPayload() <= 0) return 0;
  return l->Overhead();
}

Status Profile::Validate() const {
  // Levels, cell size and margins are checked before the layout, because each of them can bring
  // the raw bytes down to 0 and the layout's error could not tell which one did.
  if (BitsPerCell() == 0) {
    return Fail(Errorf("profile {}: {} amplitude levels, expected 2, 4 or 16", Quote(Name),
                       Levels));
  }
  if (CellSize <= 0) return Fail(Errorf("profile {}: cell size must be positive", Quote(Name)));
  const auto [cols, rows] = Grid();
  if (cols <= 0 || rows <= 0) {
    return Fail(Errorf("profile {}: margins leave no room for cells in {}x{}", Quote(Name), Width,
                       Height));
  }
  if (FPS <= 0) return Fail(Errorf("profile {}: frame rate must be positive", Quote(Name)));
  if (auto l = Layout(); !l) return Fail(Wrapf(l.error(), "profile {1}: {0}", Quote(Name)));
  if (PayloadBytesPerFrame() <= 0) {
    return Fail(Errorf("profile {}: no payload capacity left after parity", Quote(Name)));
  }
  if (Hold < 1 || Hold > kMaxHold) {
    return Fail(Errorf("profile {}: each picture must be held for 1 to {} frames, not {}",
                       Quote(Name), kMaxHold, Hold));
  }
  return {};
}

int64_t Profile::Pictures(int64_t n) const {
  const auto l = Layout();
  if (!l) return 0;
  // A lead-in costs as many pictures as one whole block, whatever the input size.
  return l->FrameCount(n) + (LeadIn ? l->FramesPerBlock() : 0);
}

// Each picture is repeated for Hold frames, with a Hold below 1 counted as 1: 100 pictures held
// for 3 make 300 frames.
int64_t Profile::VideoFrames(int64_t n) const { return Pictures(n) * std::max(1, Hold); }

double Profile::BytesPerSecond() const {
  return static_cast<double>(PayloadBytesPerFrame()) * FPS / std::max(1, Hold);
}

// Length follows the sealed size, while Ratio compares sealed with input. Without a layout, or
// with a zero divisor, the figures concerned keep their initial values.
VideoCost Profile::Estimate(int64_t input, int64_t sealed) const {
  VideoCost c;
  c.BytesPerSecond = BytesPerSecond();
  if (auto l = Layout()) {
    c.Frames = VideoFrames(sealed);
    if (FPS > 0) c.Seconds = static_cast<double>(c.Frames) / FPS;
    if (input > 0) c.Ratio = static_cast<double>(sealed) / static_cast<double>(input);
  }
  c.InputBytes = input;
  c.SealedBytes = sealed;
  c.Profile = *this;
  return c;
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const Profile& p : registry()) names.push_back(p.Name);
  return names;
}

std::vector<Profile> All() { return registry(); }

Result<std::vector<Profile>> NamedOrAll(std::string_view name) {
  if (name.empty()) return All();
  auto one = Lookup(name);
  if (!one) return Fail(one.error());
  return std::vector<Profile>{std::move(*one)};
}

Result<Profile> Lookup(std::string_view name) {
  std::string key(TrimSpace(name));
  // Only ASCII letters are lowered, whatever the locale, so " Social" finds "social"; a registry
  // name with a capital in it could not be found.
  std::transform(key.begin(), key.end(), key.begin(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  for (const Profile& p : registry()) {
    if (p.Name == key) return p;
  }
  std::string available;
  for (const std::string& n : Names()) {
    if (!available.empty()) available += ", ";
    available += n;
  }
  return Fail(Errorf("unknown profile {}, available: {}", Quote(name), available));
}

}  // namespace ferroglyph::profile
