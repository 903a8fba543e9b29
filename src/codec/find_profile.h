// Which channel profile a video was made with, found from its first pictures: each candidate
// profile's decoder reads every picture, and a profile scores a picture when one of its readings
// carries a frame header whose checksum holds and whose shard lies within the profile's blocks.
// Being located is not enough: one profile's decoder locates and samples another's pictures
// without complaint, but the bytes it reads carry no valid header.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/grey.h"
#include "codec/codec.h"
#include "profile/profile.h"

namespace ferroglyph::codec {

// "codec: no profile's layout reads this video": kind of both of Found's errors.
extern const Error ErrNoProfileFound;

class ProfileFinder {
 public:
  // A finder that tries the candidates in their order, or a candidate's codec error.
  static Result<ProfileFinder> New(
      const std::vector<profile::Profile>& candidates = profile::All());

  // A candidate has settled the question once it has read this many pictures and no other
  // candidate has read any.
  static constexpr int64_t kSettled = 3;
  // Pictures read at most; without a settled answer by then, Found decides on what was read.
  static constexpr int64_t kMaxPictures = 45;

  // Reads one more picture under every candidate. True once more pictures would change nothing
  // (the answer is settled, or kMaxPictures have been read): the caller can stop there.
  bool Add(const GreyFrame& picture);

  // Pictures passed to Add.
  int64_t Seen() const { return seen_; }
  // Pictures each candidate has read, in the candidates' order.
  std::vector<int64_t> Scores() const;

  // The candidate that read the most pictures, when it read at least one and no other read as
  // many. Otherwise an error that wraps ErrNoProfileFound: "codec: no profile's layout reads the
  // first N pictures of this video (tried archive, social, social-hd)", or, for a tie, "codec:
  // the first N pictures of this video read under more than one profile's layout (a, b)".
  Result<profile::Profile> Found() const;

 private:
  struct Candidate {
    std::shared_ptr<const Codec> codec;
    Decoder decoder;
    int64_t read = 0;
  };
  explicit ProfileFinder(std::vector<Candidate> c) : candidates_(std::move(c)) {}
  bool settled() const;

  std::vector<Candidate> candidates_;
  int64_t seen_ = 0;
};

}  // namespace ferroglyph::codec
