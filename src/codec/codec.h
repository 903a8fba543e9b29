// The frame codec: the one entry point of the channel code. A Codec, built from a channel
// profile, turns a sealed byte string into rendered grey pictures; a Decoder takes the
// pictures read back from a video, one at a time, and restores the string.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
// Fills `into` with the string's next bytes, in order; an error stops the encoding and is
// returned by EncodeFrom as it is.
using ByteSource = std::function<Status(std::span<uint8_t> into)>;

class Decoder;

class Codec : public std::enable_shared_from_this<Codec> {
 public:
  const profile::Profile& Profile() const { return profile_; }
  const fec::Layout& Layout() const { return layout_; }
  const geometry::Geometry& Geometry() const { return geometry_; }
  const modem::Modem& Modem() const { return modem_; }
  int Cols() const { return cols_; }
  int Rows() const { return rows_; }

  // Frames of video needed for n bytes: the pictures (with the lead-in) times the Hold.
  int64_t FrameCount(int64_t n) const { return profile_.VideoFrames(n); }

  // Encodes data and hands every picture to sink, one at a time, in frame order; with the
  // profile's LeadIn, the first block's pictures come once more before them all.
  Status EncodeTo(ByteView data, const FrameSink& sink) const;
  // The same for a string of `length` bytes taken from `source` a few blocks at a time: only
  // the blocks at hand and their frames are held, however long the string.
  Status EncodeFrom(int64_t length, const ByteSource& source, const FrameSink& sink) const;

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

// Gathers readings of the pictures of one video and restores the string from them. Each
// reading is placed by its header as soon as it is made, so the decoder holds the frames the
// string needs (plus a bounded budget of merged readings of frames not yet repaired), never a
// reading per picture: a long static video costs no more than a short one.
class Decoder {
 public:
  explicit Decoder(std::shared_ptr<const Codec> codec);

  // Locates, samples and reads one picture, plus speculative readings of neighbouring areas
  // when the located area looks one cell short. A picture the specified location cannot read
  // gets further guesses: the content inside uniform bars at the picture's edges, a border
  // with its quiet zone cut away, and a grid fitted to the cell pitch; each guess counts only
  // when the frame's checksums accept it. Pictures that cannot be read count as unreadable;
  // nothing here fails.
  void Add(const GreyFrame& picture);

  // Restores the string from every reading so far, leaving the decoder's counters in Stats.
  // After StreamTo it gives no bytes, only whether all of them went to the sink.
  Result<Bytes> Finish();

  // Hands the string to sink block by block, in order, as soon as each block can be rebuilt,
  // instead of keeping it for Finish: the decoder then holds only the blocks still short of
  // frames. Call before the first Add.
  void StreamTo(fec::ByteSink sink) { assembler_->StreamTo(std::move(sink)); }

  // Pictures passed to Add.
  int64_t Seen() const { return seen_; }
  // Pictures that failed location or sampling.
  int64_t Unreadable() const { return unreadable_; }
  // The counters of the last Finish.
  const fec::Stats& Stats() const { return stats_; }
  // Pictures that were located and read but were not usable: max(0, Lost) of Stats.
  int64_t Discarded() const;
  // The readings made of the last picture passed to Add; those of earlier pictures have been
  // placed (or merged, or dropped) as they came.
  const std::vector<fec::ReadFrame>& LastReadings() const { return last_; }
  // The same; the name is older than the decoder placing readings as they come.
  const std::vector<fec::ReadFrame>& Readings() const { return last_; }
  // Bytes the decoder holds for the pictures seen so far: placed frames and merged readings.
  int64_t HeldBytes() const { return assembler_->HeldBytes(); }

  // Internal steps of Add, reachable for tests.
  // Samples the grid over rect, calibrates, demodulates and unwhitens; offers the reading and
  // records it among the last picture's readings. Without thorough, the reading is repaired
  // by erasures only.
  fec::Placement read(const GreyFrame& picture, Rect rect, fec::ReadingKind kind,
                      bool thorough = true);
  // Areas one cell wider or taller than rect, on either side, when rect looks one cell short.
  std::vector<Rect> reframings(Rect rect) const;

 private:
  // The guesses for a picture the specified location could not read; true when one of them
  // was accepted by the checksums.
  bool fallbacks(const GreyFrame& picture, fec::ReadingKind kind);
  // Reads rect and its reframings; true when a reading passed the checksums.
  bool readWithReframings(const GreyFrame& picture, Rect rect, fec::ReadingKind kind);

  std::shared_ptr<const Codec> codec_;
  std::optional<fec::Assembler> assembler_;
  std::vector<fec::ReadFrame> last_;
  int64_t readings_ = 0;
  int64_t seen_ = 0;
  int64_t unreadable_ = 0;
  fec::Stats stats_;
};

}  // namespace ferroglyph::codec
