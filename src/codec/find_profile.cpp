/*
 * Runs one decoder per candidate profile over the same pictures and keeps, for each, a count of
 * the pictures that gave a usable header. New builds the decoders, Add feeds them and tells the
 * caller when to stop, and Found compares the counts. Found can be called at any point; before the
 * first Add it gives an error, as every count is still zero.
 */
#include "codec/find_profile.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fec/fec.h"

namespace ferroglyph::codec {

const Error ErrNoProfileFound = Error::Kind("codec: no profile's layout reads this video");

Result<ProfileFinder> ProfileFinder::New(const std::vector<profile::Profile>& candidates) {
  std::vector<Candidate> c;
  c.reserve(candidates.size());
  for (const profile::Profile& p : candidates) {
    auto k = codec::New(p);
    if (!k) return Fail(k.error());
    c.push_back(Candidate{*k, (*k)->NewDecoder(), 0});
  }
  return ProfileFinder(std::move(c));
}

bool ProfileFinder::Add(const GreyFrame& picture) {
  ++seen_;
  for (Candidate& c : candidates_) {
    c.decoder.Add(picture);
    const int64_t frames = c.codec->Layout().FramesPerBlock();
    const auto& readings = c.decoder.LastReadings();
    // However many readings one picture gives, it adds at most one to the count. With 40 frames
    // per block, a header with shard 39 counts and one with shard 40 does not.
    if (std::any_of(readings.begin(), readings.end(), [frames](const fec::ReadFrame& r) {
          const fec::HeaderFields h = fec::parseHeader(r.Bytes);
          return h.Found && h.Shard < frames;
        })) {
      ++c.read;
    }
  }
  return settled() || seen_ >= kMaxPictures;
}

bool ProfileFinder::settled() const {
  int64_t reading = 0;
  bool sure = false;
  for (const Candidate& c : candidates_) {
    if (c.read > 0) ++reading;
    if (c.read >= kSettled) sure = true;
  }
  // Counts of 3, 0, 0 settle it; 5, 1, 0 do not, so reading goes on to kMaxPictures.
  return sure && reading == 1;
}

std::vector<int64_t> ProfileFinder::Scores() const {
  std::vector<int64_t> out;
  for (const Candidate& c : candidates_) out.push_back(c.read);
  return out;
}

Result<profile::Profile> ProfileFinder::Found() const {
  int64_t best = 0;
  for (const Candidate& c : candidates_) best = std::max(best, c.read);
  std::vector<std::string> names;  // the leaders, or every candidate when none read anything
  const profile::Profile* leader = nullptr;
  for (const Candidate& c : candidates_) {
    if (c.read < best) continue;
    names.push_back(c.codec->Profile().Name);
    leader = &c.codec->Profile();
  }
  // This test must come before the tie test, because with no readings every candidate equals best
  // and is listed.
  if (best == 0) {
    return Fail(Error::Wrap(
        ErrNoProfileFound,
        fmt::format(
            "codec: no profile's layout reads the first {} pictures of this video (tried {})",
            seen_, fmt::join(names, ", "))));
  }
  if (names.size() > 1) {
    return Fail(Error::Wrap(
        ErrNoProfileFound,
        fmt::format("codec: the first {} pictures of this video read under more than one "
                    "profile's layout ({})",
                    seen_, fmt::join(names, ", "))));
  }
  return *leader;
}

}  // namespace ferroglyph::codec
