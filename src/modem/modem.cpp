#include "modem/modem.h"

#include <algorithm>
#include <cmath>

namespace ferroglyph::modem {

namespace {

// The constants of `filler`. They are part of the video format: every frame written is
// whitened with them and every filler cell painted with them, so a video can be read only by
// a build that uses the same three values. Never change them.
//
// kFillerK1 and kFillerK3 are odd multipliers (invertible modulo 2^32) with well spread bits:
// the golden-ratio constant floor(2^32 / phi) made odd, and a multiplier known for its strong
// avalanche in 32-bit finalisers. kFillerK2 is an addend that keeps filler(0) away from 0.
constexpr uint32_t kFillerK1 = 0x9E3779B1u;
constexpr uint32_t kFillerK2 = 0x7F4A7C15u;
constexpr uint32_t kFillerK3 = 0x85EBCA6Bu;

}  // namespace

uint32_t filler(uint32_t i) {
  uint32_t h = i * kFillerK1 + kFillerK2;
  h ^= h >> 15;
  h *= kFillerK3;
  h ^= h >> 13;
  return h;
}

void Whiten(std::span<uint8_t> b) {
  const size_t n = b.size();
  for (size_t i = 0; i < n; ++i) {
    b[i] ^= static_cast<uint8_t>(filler(static_cast<uint32_t>(i)) >> 7);
  }
}

double Calibration::Normalise(double v) const {
  const double span = White - Black;
  if (span <= 0) return clamp01(v / 255);
  return clamp01((v - Black) / span);
}

Result<Modem> New(int levels) {
  switch (levels) {
    case 2:
      return Modem(2, 1);
    case 4:
      return Modem(4, 2);
    case 16:
      return Modem(16, 4);
    default:
      return Fail(Wrapf(ErrUnsupportedLevels, "{}: {}, expected 2, 4 or 16", levels));
  }
}

Bytes Modem::Modulate(ByteView bytes, int64_t cells) const {
  if (cells <= 0) return {};
  Bytes out(static_cast<size_t>(cells));
  const int64_t n = std::min(cells, CellsForBytes(static_cast<int64_t>(bytes.size())));
  const int per = 8 / bitsPerCell_;
  // Whole bytes first: n is always a multiple of the cells per byte except when `cells` cuts
  // a byte short, which the tail loop handles.
  const int64_t whole = n / per;
  uint8_t* o = out.data();
  switch (bitsPerCell_) {
    case 1:
      for (int64_t b = 0; b < whole; ++b, o += 8) {
        const uint8_t v = bytes[b];
        for (int k = 0; k < 8; ++k) o[k] = static_cast<uint8_t>((v >> (7 - k)) & 1);
      }
      break;
    case 2:
      for (int64_t b = 0; b < whole; ++b, o += 4) {
        const uint8_t v = bytes[b];
        o[0] = static_cast<uint8_t>(v >> 6);
        o[1] = static_cast<uint8_t>((v >> 4) & 3);
        o[2] = static_cast<uint8_t>((v >> 2) & 3);
        o[3] = static_cast<uint8_t>(v & 3);
      }
      break;
    default:
      for (int64_t b = 0; b < whole; ++b, o += 2) {
        const uint8_t v = bytes[b];
        o[0] = static_cast<uint8_t>(v >> 4);
        o[1] = static_cast<uint8_t>(v & 15);
      }
      break;
  }
  for (int64_t j = whole * per; j < n; ++j) {
    const int64_t p = j * bitsPerCell_;
    out[j] = static_cast<uint8_t>((bytes[p / 8] >> (8 - bitsPerCell_ - p % 8)) & mask_);
  }
  for (int64_t j = n; j < cells; ++j) {
    out[j] = static_cast<uint8_t>(filler(static_cast<uint32_t>(j)) & mask_);
  }
  return out;
}

namespace {

// One cell: the nearest level to the normalised value and how close it lies to that level.
inline Soft demodulateOne(double v, const Calibration& cal, int top) {
  const double x = cal.Normalise(v) * top;
  int e = static_cast<int>(x + 0.5);
  e = std::clamp(e, 0, top);
  return Soft{static_cast<uint8_t>(e), clamp01(1 - 2 * std::fabs(x - e))};
}

}  // namespace

std::vector<Soft> Modem::DemodulateCells(std::span<const double> values,
                                         const Calibration& cal) const {
  std::vector<Soft> out(values.size());
  const int top = levels_ - 1;
  for (size_t i = 0; i < values.size(); ++i) out[i] = demodulateOne(values[i], cal, top);
  return out;
}

Packed Modem::Pack(std::span<const Soft> soft) const {
  const size_t count = static_cast<size_t>(bitsPerCell_) * soft.size() / 8;
  const size_t k = static_cast<size_t>(8 / bitsPerCell_);
  Packed out;
  out.Bytes.resize(count);
  out.Confidence.resize(count);
  for (size_t i = 0; i < count; ++i) {
    unsigned b = 0;
    double c = 1;
    for (size_t j = 0; j < k; ++j) {
      const Soft& s = soft[i * k + j];
      b = (b << bitsPerCell_) | (s.Symbol & mask_);
      c = std::min(c, s.Confidence);
    }
    out.Bytes[i] = static_cast<uint8_t>(b);
    out.Confidence[i] = c;
  }
  return out;
}

Packed Modem::Demodulate(std::span<const double> values, const Calibration& cal) const {
  const size_t count = static_cast<size_t>(bitsPerCell_) * values.size() / 8;
  const size_t k = static_cast<size_t>(8 / bitsPerCell_);
  const int top = levels_ - 1;
  Packed out;
  out.Bytes.resize(count);
  out.Confidence.resize(count);
  for (size_t i = 0; i < count; ++i) {
    unsigned b = 0;
    double c = 1;
    for (size_t j = 0; j < k; ++j) {
      const Soft s = demodulateOne(values[i * k + j], cal, top);
      b = (b << bitsPerCell_) | s.Symbol;
      c = std::min(c, s.Confidence);
    }
    out.Bytes[i] = static_cast<uint8_t>(b);
    out.Confidence[i] = c;
  }
  return out;
}

}  // namespace ferroglyph::modem
