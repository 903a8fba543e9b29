// DecodeStats on arbitrary readings: either readings made of raw input bytes, or the frames of
// a real encoding damaged as the input says (so the repair and reconstruction paths run).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fec/fec.h"

using namespace ferroglyph;

namespace {

// Short intra shards (table arithmetic) and long ones (vector kernels).
const fec::Layout kLayouts[] = {
    {120, 12, 4, 5, 3},
    {423, 4, 2, 3, 2},
    {60, 3, 1, 1, 1},
};

// Aborts when the counters contradict each other: rescued readings are a subset of the accepted
// ones, and the four outcomes together may not exceed the readings given. With 10 readings, 7
// accepted and 4 corrupt would abort. The decoded bytes are not compared with a payload, since
// damaged readings may decode to nothing.
void check(const std::vector<fec::ReadFrame>& readings, const fec::Layout& layout) {
  auto [data, stats] = fec::DecodeStats(readings, layout);
  const int64_t n = static_cast<int64_t>(readings.size());
  if (stats.Accepted < 0 || stats.Rescued > stats.Accepted ||
      stats.Accepted + stats.NoHeader + stats.Corrupt + stats.Inconsistent > n) {
    abort();
  }
  if (data && static_cast<int64_t>(data->size()) >= (int64_t{1} << 32)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  FuzzedDataProvider p(in, size);
  // The upper bound 2 is the last index of kLayouts and has to follow its length.
  const fec::Layout& layout = kLayouts[p.ConsumeIntegralInRange<size_t>(0, 2)];
  std::vector<fec::ReadFrame> readings;

  if (p.ConsumeBool()) {
    // Raw readings.
    while (p.remaining_bytes() > 0 && readings.size() < 64) {
      fec::ReadFrame f;
      f.Bytes = p.ConsumeBytes<uint8_t>(p.ConsumeIntegralInRange<size_t>(0, 2 * layout.FrameBytes));
      // Drawn apart from the byte count, so there can be fewer confidences than bytes or up to 8
      // more.
      const size_t nconf = p.ConsumeIntegralInRange<size_t>(0, f.Bytes.size() + 8);
      for (size_t i = 0; i < nconf; ++i) f.Confidence.push_back(p.ConsumeProbability<double>());
      f.Speculative = p.ConsumeBool();
      readings.push_back(std::move(f));
    }
    check(readings, layout);
    return 0;
  }

  // A real encoding, then damage.
  const size_t length = p.ConsumeIntegralInRange<size_t>(0, 3 * layout.BlockPayload());
  std::vector<uint8_t> payload(length);
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
  auto frames = fec::Encode(payload, layout);
  // Each length in the range, zero included, has to encode; a refusal counts as a failure.
  if (!frames) abort();
  for (auto& f : *frames) {
    // Taken before the move below empties f.Bytes, so that each byte gets a confidence of 1.0.
    const size_t n = f.Bytes.size();
    readings.push_back(fec::ReadFrame{std::move(f.Bytes), std::vector<double>(n, 1.0), false});
  }
  // Choosing the action uses up input in each round, so the loop ends even when a single reading
  // leaves no index to draw.
  while (p.remaining_bytes() > 0 && !readings.empty()) {
    const size_t i = p.ConsumeIntegralInRange<size_t>(0, readings.size() - 1);
    fec::ReadFrame& f = readings[i];
    switch (p.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        // This leaves f dangling, so nothing may use it after the switch.
        readings.erase(readings.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      case 1:
        // The cap bounds growth by repeated duplication.
        if (readings.size() < 256) readings.push_back(f);
        break;
      case 2:
        if (!f.Bytes.empty()) {
          f.Bytes[p.ConsumeIntegralInRange<size_t>(0, f.Bytes.size() - 1)] ^= p.ConsumeIntegral<uint8_t>();
        }
        break;
      case 3:
        if (!f.Confidence.empty()) {
          f.Confidence[p.ConsumeIntegralInRange<size_t>(0, f.Confidence.size() - 1)] =
              p.ConsumeProbability<double>();
        }
        break;
      case 4:
        // Only shortens, and leaves Confidence at its old length.
        f.Bytes.resize(p.ConsumeIntegralInRange<size_t>(0, f.Bytes.size()));
        break;
      case 5:
        f.Confidence.resize(p.ConsumeIntegralInRange<size_t>(0, f.Confidence.size()));
        break;
      case 6:
        f.Speculative = !f.Speculative;
        break;
    }
  }
  check(readings, layout);
  return 0;
}
