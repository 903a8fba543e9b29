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

// The reading of cells against one calibration, with the calibration's case decided once:
// Normalise(v) is clamp01((v - base) / span), base 0 and span 255 for a flat calibration.
struct Reader {
  double base;
  double span;
  int top;  // levels - 1

  explicit Reader(const Calibration& cal, int levels) : top(levels - 1) {
    const double s = cal.White - cal.Black;
    if (s <= 0) {
      base = 0;
      span = 255;
    } else {
      base = cal.Black;
      span = s;
    }
  }

  // The nearest level to the normalised value and how close the value lies to it.
  uint8_t symbol(double v, double& confidence) const {
    const double x = clamp01((v - base) / span) * top;
    int e = static_cast<int>(x + 0.5);
    e = e < top ? e : top;
    confidence = clamp01(1 - 2 * std::fabs(x - e));
    return static_cast<uint8_t>(e);
  }
};

}  // namespace

std::vector<Soft> Modem::DemodulateCells(std::span<const double> values,
                                         const Calibration& cal) const {
  const Reader r(cal, levels_);
  std::vector<Soft> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i].Symbol = r.symbol(values[i], out[i].Confidence);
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
  const Reader r(cal, levels_);
  Packed out;
  out.Bytes.resize(count);
  out.Confidence.resize(count);
  // Cells are read a chunk at a time into small buffers (a loop the compiler vectorises),
  // then packed into bytes.
  constexpr size_t kChunkBytes = 64;
  uint8_t sym[kChunkBytes * 8];
  double conf[kChunkBytes * 8];
  for (size_t first = 0; first < count; first += kChunkBytes) {
    const size_t bytes = std::min(kChunkBytes, count - first);
    const double* v = values.data() + first * k;
    const size_t cells = bytes * k;
    for (size_t j = 0; j < cells; ++j) sym[j] = r.symbol(v[j], conf[j]);
    for (size_t i = 0; i < bytes; ++i) {
      unsigned b = 0;
      double c = 1;
      for (size_t j = i * k; j < i * k + k; ++j) {
        b = (b << bitsPerCell_) | sym[j];
        c = c < conf[j] ? c : conf[j];
      }
      out.Bytes[first + i] = static_cast<uint8_t>(b);
      out.Confidence[first + i] = c;
    }
  }
  return out;
}

}  // namespace ferroglyph::modem
