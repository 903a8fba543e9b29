// Decoder::Add (location, sampling, demodulation and the speculative reframings) and Finish on
// arbitrary small pictures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "fuzz/fuzz_picture.h"

using namespace ferroglyph;

namespace {

// Small codecs whose grids fit the fuzzed pictures, one per level count, and "social".
const std::vector<std::shared_ptr<const codec::Codec>>& codecs() {
  static const std::vector<std::shared_ptr<const codec::Codec>> all = [] {
    std::vector<std::shared_ptr<const codec::Codec>> v;
    // Frames of 70 to 96 bytes keep the intra code small, so Finish stays cheap.
    struct Size {
      int levels, width, height;
    };
    for (const Size s : {Size{2, 64, 48}, Size{4, 48, 40}, Size{16, 40, 32}}) {
      const int levels = s.levels;
      profile::Profile p;
      p.Name = "fuzz";
      p.Width = s.width;
      p.Height = s.height;
      p.FPS = 30;
      p.CellSize = 2;
      p.Levels = levels;
      p.Margin = 4;
      p.IntraParityRatio = 0.25;
      p.InterData = 2;
      p.InterParity = 1;
      auto c = codec::New(p);
      if (!c) abort();
      v.push_back(*c);
    }
    auto social = profile::Lookup("social");
    if (!social) abort();
    auto c = codec::New(*social);
    if (!c) abort();
    v.push_back(*c);
    return v;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto& all = codecs();
  const auto& c = all[data[0] % all.size()];
  const int w = 1 + data[1] % 128;
  const int h = 1 + data[2] % 128;
  const int pad = data[3] % 4;
  data += 4;
  size -= 4;

  GreyFrame img;
  if (pad == 3 && c->Profile().Width < 128) {
    // A frame the codec rendered, then pixels set by (position, value) pairs: the search
    // starts from pictures that locate and read.
    const Bytes frame = fuzz::repeated(data, size, static_cast<size_t>(c->Layout().FrameBytes));
    const Bytes symbols = c->Modem().Modulate(frame, int64_t{c->Cols()} * c->Rows());
    const modem::Modem m = c->Modem();
    auto r = geometry::Render(c->Geometry(), symbols, [m](uint8_t s) { return m.Amplitude(s); });
    if (!r) abort();
    img = std::move(*r);
    fuzz::setPixels(img, data, size);
  } else {
    img = fuzz::pictureOf(w, h, pad, data, size);
  }

  codec::Decoder d = c->NewDecoder();
  d.Add(img);
  d.Add(img);
  if (d.Seen() != 2 || d.Unreadable() < 0 || d.Unreadable() > 2) abort();
  for (const auto& r : d.LastReadings()) {
    if (static_cast<int64_t>(r.Bytes.size()) != c->Layout().FrameBytes ||
        r.Confidence.size() != r.Bytes.size()) {
      abort();  // every reading is one whole frame with one confidence per byte
    }
  }
  // Finish builds the Reed–Solomon coders of the layout on every call; for the small codecs
  // that is cheap, for "social" (224 intra shards) it would dominate the run time.
  if (c->Profile().Name == "fuzz") {
    (void)d.Finish();
    if (d.Discarded() < 0) abort();
  }
  return 0;
}
