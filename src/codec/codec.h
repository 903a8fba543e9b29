// The frame codec: the one entry point of the channel code. A Codec, built from a channel
// profile, turns a sealed byte string into rendered grey pictures; a Decoder takes the
// pictures read back from a video, one at a time, and restores the string.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/grey.h"
#include "fec/fec.h"
#include "geometry/geometry.h"
#include "modem/modem.h"
#include "profile/profile.h"

namespace ferroglyph::codec {

// Receives every rendered picture in order, with its index from 0; the picture is the sink's
// to keep. An error stops the encoding and is returned by EncodeTo as it is.
using FrameSink = std::function<Status(int index, GreyFrame picture)>;

class Decoder;

class Codec : public std::enable_shared_from_this<Codec> {
 public:
  const profile::Profile& Profile() const { return profile_; }
  const fec::Layout& Layout() const { return layout_; }
  const geometry::Geometry& Geometry() const { return geometry_; }
  const modem::Modem& Modem() const { return modem_; }
  int Cols() const { return cols_; }
  int Rows() const { return rows_; }

  // Frames of video needed for n bytes.
  int64_t FrameCount(int64_t n) const { return layout_.FrameCount(n); }

  // Encodes data and hands every picture to sink, one at a time, in frame order.
  Status EncodeTo(ByteView data, const FrameSink& sink) const;

  // A new, empty decoder for pictures this codec rendered.
  Decoder NewDecoder() const;

 private:
  friend Result<std::shared_ptr<const Codec>> New(const profile::Profile& p);
  Codec(profile::Profile p, geometry::Geometry g, modem::Modem m, fec::Layout l, int cols,
        int rows);

  profile::Profile profile_;
  geometry::Geometry geometry_;
  modem::Modem modem_;
  fec::Layout layout_;
  int cols_;
  int rows_;
};

// A codec for the profile, or the profile's, geometry's, modem's or layout's error.
Result<std::shared_ptr<const Codec>> New(const profile::Profile& p);

// Gathers readings of the pictures of one video and restores the string from them.
class Decoder {
 public:
  explicit Decoder(std::shared_ptr<const Codec> codec);

  // Locates, samples and reads one picture, plus speculative readings of neighbouring areas
  // when the located area looks one cell short. Pictures that cannot be located or sampled
  // count as unreadable; nothing here fails.
  void Add(const GreyFrame& picture);

  // Restores the string from every reading so far, leaving the decoder's counters in Stats.
  Result<Bytes> Finish();

  // Pictures passed to Add.
  int64_t Seen() const { return seen_; }
  // Pictures that failed location or sampling.
  int64_t Unreadable() const { return unreadable_; }
  // The counters of the last Finish.
  const fec::Stats& Stats() const { return stats_; }
  // Pictures that were located and read but were not usable: max(0, Lost) of Stats.
  int64_t Discarded() const;
  // The readings gathered so far.
  const std::vector<fec::ReadFrame>& Readings() const { return readings_; }

  // Internal steps of Add, reachable for tests.
  // Samples the grid over rect, calibrates, demodulates and unwhitens; records the reading.
  bool read(const GreyFrame& picture, Rect rect, bool speculative);
  // Areas one cell wider or taller than rect, on either side, when rect looks one cell short.
  std::vector<Rect> reframings(Rect rect) const;

 private:
  std::shared_ptr<const Codec> codec_;
  std::vector<fec::ReadFrame> readings_;
  int64_t seen_ = 0;
  int64_t unreadable_ = 0;
  fec::Stats stats_;
};

}  // namespace ferroglyph::codec
