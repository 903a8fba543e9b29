/*
 * Turns a byte payload into grey pictures and pictures back into the payload. Encoding goes block
 * by block: the error correction yields frames, which are whitened, modulated and rendered, then
 * handed to a sink in order. Decoding runs the other way for each picture: find the coded area,
 * sample its cells, demodulate, undo the whitening and pass the bytes to an assembler that all
 * pictures share. Finish comes after the last picture; it gives the result and fixes the loss
 * counts.
 */
#include "codec/codec.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ferroglyph::codec {

Codec::Codec(profile::Profile p, geometry::Geometry g, modem::Modem m, fec::Layout l, int cols,
             int rows)
    : profile_(std::move(p)), geometry_(g), modem_(m), layout_(l), cols_(cols), rows_(rows) {}

Result<std::shared_ptr<const Codec>> New(const profile::Profile& p) {
  // The profile is checked before anything is derived from it, so a codec that exists has a valid
  // profile, geometry, modem and layout.
  if (auto st = p.Validate(); !st) return Fail(st.error());
  const geometry::Geometry g{p.Width, p.Height, p.Margin, p.CellSize};
  if (auto st = g.Validate(); !st) return Fail(st.error());
  auto m = modem::New(p.Levels);
  if (!m) return Fail(m.error());
  auto l = p.Layout();
  if (!l) return Fail(l.error());
  const auto [cols, rows] = g.Grid();
  return std::shared_ptr<const Codec>(
      new Codec(p, g, *m, *l, static_cast<int>(cols), static_cast<int>(rows)));
}

Status Codec::EncodeTo(ByteView data, const FrameSink& sink) const {
  // A payload of 4 GiB or more is refused; fec::Encode is called only for the error it gives for
  // that size.
  if (data.size() >= (uint64_t{1} << 32)) return Fail(fec::Encode(data, layout_).error());
  size_t at = 0;
  return EncodeFrom(
      static_cast<int64_t>(data.size()),
      [&](std::span<uint8_t> into) -> Status {
        // Relies on EncodeFrom asking for the bytes in order, once each and never past the end.
        std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), into.size(), into.begin());
        at += into.size();
        return {};
      },
      sink);
}

namespace {

// Frames rendered per pass stay near this many bytes, and passes of short frames gather up to
// this many frames, so that the intra code works on long vectors.
constexpr int64_t kPassBytes = int64_t{4} << 20;
constexpr int64_t kPassFrames = 2048;

}  // namespace

Status Codec::EncodeFrom(int64_t length, const ByteSource& source, const FrameSink& sink) const {
  auto enc = fec::Encoder::New(layout_, length);
  if (!enc) return Fail(enc.error());
  const int64_t perBlock = layout_.BlockPayload();
  const int64_t framesPerBlock = layout_.FramesPerBlock();
  // Takes the smaller of the two limits but at least one block. With 100 frames of 1000 bytes to a
  // block, the frame limit gives 20 blocks and the byte limit 41, so 20 are done in a pass.
  const int64_t perPass =
      std::max<int64_t>(1, std::min(kPassFrames / framesPerBlock,
                                    kPassBytes / (framesPerBlock * layout_.FrameBytes)));
  const int64_t cells = static_cast<int64_t>(cols_) * rows_;
  const modem::Modem m = modem_;
  const geometry::Colour colour = [m](uint8_t s) { return static_cast<int>(m.Amplitude(s)); };
  Bytes data;
  // Numbers the pictures handed out, lead-in included, so it can run ahead of the frame's place in
  // the container.
  int64_t index = 0;
  for (int64_t first = 0; first < enc->Blocks(); first += perPass) {
    const int64_t count = std::min(perPass, enc->Blocks() - first);
    const int64_t from = first * perBlock;
    // The last pass may be short, and an empty payload asks for no bytes. With 2500 bytes in 3
    // blocks of 1000 and two blocks a pass, the source is asked for 2000 and then 500.
    data.resize(static_cast<size_t>(
        std::max<int64_t>(0, std::min(length, (first + count) * perBlock) - from)));
    if (auto st = source(data); !st) return st;
    auto frames = enc->EncodeBlocks(first, count, data);
    if (!frames) return Fail(frames.error());
    auto emit = [&](ByteView whitened) -> Status {
      auto picture = geometry::Render(geometry_, modem_.Modulate(whitened, cells), colour);
      if (!picture) {
        return Fail(Wrapf(picture.error(), "codec: rendering frame {1}: {0}", index));
      }
      if (auto st = sink(static_cast<int>(index), std::move(*picture)); !st) return st;
      ++index;
      return {};
    };
    // The frames are this pass's own, so each is whitened in place.
    for (fec::Frame& f : *frames) modem::Whiten(f.Bytes);
    // The lead-in shows the first block's frames once more ahead of the normal run. It must come
    // before the loop below, which releases each frame; a decoder that catches both showings takes
    // the second as a duplicate.
    if (first == 0 && profile_.LeadIn) {
      for (int64_t k = 0; k < framesPerBlock; ++k) {
        if (auto st = emit((*frames)[static_cast<size_t>(k)].Bytes); !st) return st;
      }
    }
    for (fec::Frame& f : *frames) {
      if (auto st = emit(f.Bytes); !st) return st;
      // Swapping with an empty buffer returns the memory at once, which clear() need not do.
      Bytes().swap(f.Bytes);  // done with this frame
    }
  }
  return {};
}

// The decoder shares ownership, so it may outlive the caller's codec pointer. This needs a codec
// held by a shared_ptr, as New makes it.
Decoder Codec::NewDecoder() const { return Decoder(shared_from_this()); }

Decoder::Decoder(std::shared_ptr<const Codec> codec) : codec_(std::move(codec)) {
  // The codec's layout passed Validate when the codec was built, so the coders build too.
  auto a = fec::Assembler::New(codec_->Layout());
  if (a) assembler_.emplace(std::move(*a));
}

namespace {

// A duplicate counts as success: the area was read correctly, it only brought nothing new.
bool accepted(fec::Placement p) {
  return p == fec::Placement::Placed || p == fec::Placement::Duplicate;
}

}  // namespace

void Decoder::Add(const GreyFrame& picture) {
  ++seen_;
  // Holds the readings of the current picture alone. Cleared first, so that the test below tells
  // whether the located area could be sampled at all.
  last_.clear();
  const auto rect = geometry::Locate(picture);
  if (rect) {
    // An area that looks one cell short is probably misplaced: its straight reading gets only
    // the cheap repair, and its neighbours are read as well.
    const std::vector<Rect> others = reframings(*rect);
    const fec::Placement straight =
        read(picture, *rect, fec::ReadingKind::Straight, others.empty());
    if (!last_.empty()) {
      bool ok = accepted(straight);
      for (const Rect& r : others) {
        // The read stands left of the || on purpose: the other way round, one success would skip
        // the remaining neighbours.
        ok = accepted(read(picture, r, fec::ReadingKind::Speculative)) || ok;
      }
      // An area whose reading has no header at all was probably found in the wrong place.
      if (straight == fec::Placement::NoHeader && !ok) fallbacks(picture, fec::ReadingKind::Speculative);
      // The picture gave at least one reading, so it is not counted as unreadable even if none was
      // placed.
      return;
    }
  }
  if (!fallbacks(picture, fec::ReadingKind::Fallback)) ++unreadable_;
}

// Stops at the first area that is accepted, unlike Add, which reads every neighbour of a doubtful
// area.
bool Decoder::readWithReframings(const GreyFrame& picture, Rect rect, fec::ReadingKind kind) {
  if (accepted(read(picture, rect, kind))) return true;
  for (const Rect& r : reframings(rect)) {
    if (accepted(read(picture, r, kind))) return true;
  }
  return false;
}

// Tries other ways of finding the area until one reading is accepted: first inside the bars, if
// there are any, then a second kind of search that includes the whole picture, and last a fit of
// the codec's known grid of columns and rows.
bool Decoder::fallbacks(const GreyFrame& picture, fec::ReadingKind kind) {
  std::vector<Rect> tried;
  auto attempt = [&](const Result<Rect>& r) {
    // Several searches often end at the same area; reading it again would only cost time.
    if (!r || std::find(tried.begin(), tried.end(), *r) != tried.end()) return false;
    tried.push_back(*r);
    return readWithReframings(picture, *r, kind);
  };
  const Rect whole{0, 0, picture.Width, picture.Height};
  const Rect inner = geometry::ContentInsideBars(picture);
  std::vector<Rect> regions;
  if (inner != whole) {
    // The bars' last lines may ring where they meet the picture: also a little further in.
    constexpr int kInset = 2;
    regions.push_back(inner);
    // Only sides where a bar was found move in: 140 to 1140 in a picture 1280 wide becomes 142 to
    // 1138, while a side on the picture's edge stays there.
    regions.push_back(Rect{inner.X0 + (inner.X0 > 0 ? kInset : 0),
                           inner.Y0 + (inner.Y0 > 0 ? kInset : 0),
                           inner.X1 - (inner.X1 < whole.X1 ? kInset : 0),
                           inner.Y1 - (inner.Y1 < whole.Y1 ? kInset : 0)});
    for (const Rect& r : regions) {
      if (attempt(geometry::LocateIn(picture, r, false))) return true;
    }
  }
  // A border cut down to a few lines can itself pass for bars: the whole picture is tried too.
  regions.push_back(whole);
  for (const Rect& r : regions) {
    if (attempt(geometry::LocateIn(picture, r, true))) return true;
  }
  for (const Rect& r : regions) {
    for (const bool loneEdges : {true, false}) {
      if (attempt(geometry::FitGrid(picture, r, codec_->Cols(), codec_->Rows(), loneEdges))) {
        return true;
      }
    }
  }
  return false;
}

fec::Placement Decoder::read(const GreyFrame& picture, Rect rect, fec::ReadingKind kind,
                             bool thorough) {
  auto values = geometry::Sample(picture, rect, codec_->Cols(), codec_->Rows());
  if (!values) return fec::Placement::NoHeader;
  const modem::Calibration cal = geometry::Calibrate(*values);
  modem::Packed p = codec_->Modem().Demodulate(*values, cal);
  modem::Whiten(p.Bytes);
  // Counts readings passed to the assembler, placed or not. Finish takes 0 to mean that no picture
  // could be read.
  ++readings_;
  const fec::Placement placed = assembler_->Add(p.Bytes, p.Confidence, kind, thorough);
  // Stored after the assembler has used them, because the buffers are moved away here.
  last_.push_back(fec::ReadFrame{std::move(p.Bytes), std::move(p.Confidence),
                                 kind != fec::ReadingKind::Straight});
  return placed;
}

std::vector<Rect> Decoder::reframings(Rect rect) const {
  const int64_t cols = codec_->Cols();
  const int64_t rows = codec_->Rows();
  const int64_t dx = static_cast<int64_t>(rect.X1) - rect.X0;
  const int64_t dy = static_cast<int64_t>(rect.Y1) - rect.Y0;
  if (cols == 0 || rows == 0 || dx <= 0 || dy <= 0) return {};
  const double py = static_cast<double>(dy) / static_cast<double>(rows);
  const double px = static_cast<double>(dx) / static_cast<double>(cols);
  // In effect the shortfall must lie between 0.55 and 1.45 cells, that is, about one.
  auto plausible = [](double missing) { return missing >= 0.08 && std::fabs(missing - 1) <= 0.45; };
  if (py > px) {
    // Cells look taller than wide: a column seems to be missing on one side.
    const double missing = static_cast<double>(cols) * (py - px) / py;
    if (!plausible(missing)) return {};
    const int l = static_cast<int>(py + 0.5);
    return {Rect{rect.X0 - l, rect.Y0, rect.X1, rect.Y1},
            Rect{rect.X0, rect.Y0, rect.X1 + l, rect.Y1}};
  }
  if (px > py) {
    const double missing = static_cast<double>(rows) * (px - py) / px;
    if (!plausible(missing)) return {};
    const int l = static_cast<int>(px + 0.5);
    return {Rect{rect.X0, rect.Y0 - l, rect.X1, rect.Y1},
            Rect{rect.X0, rect.Y0, rect.X1, rect.Y1 + l}};
  }
  return {};
}

Result<Bytes> Decoder::Finish() {
  if (readings_ == 0) {
    return Fail(Errorf("codec: none of the {} frames seen were readable", seen_));
  }
  auto out = assembler_->Finish();
  // Copied after the assembler has finished, so that Discarded reports final numbers.
  stats_ = assembler_->Counters();
  return out;
}

int64_t Decoder::Discarded() const { return std::max<int64_t>(0, stats_.Lost()); }

}  // namespace ferroglyph::codec
