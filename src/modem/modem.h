// The amplitude modem: bytes to cell symbols to grey levels, and measured grey values back to
// symbols with a confidence each; plus the index-keyed filler and whitening sequences.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ferroglyph::modem {

// A level count other than 2, 4 or 16.
inline const Error ErrUnsupportedLevels = Error::Kind("modem: unsupported level count");

// One demodulated cell.
struct Soft {
  uint8_t Symbol = 0;
  double Confidence = 0;
};

// The two reference grey values of one frame: the measured value that reads as level 0, and
// the one that reads as the top level.
struct Calibration {
  double Black = 0;
  double White = 0;

  // Maps a measured value to [0, 1]; with White <= Black, against the full 0..255 range.
  double Normalise(double v) const;
};

// Bytes and one confidence per byte, the result of Pack and Demodulate.
struct Packed {
  ferroglyph::Bytes Bytes;
  std::vector<double> Confidence;
};

class Modem {
 public:
  int Levels() const { return levels_; }
  int BitsPerCell() const { return bitsPerCell_; }

  // n * 8 / bitsPerCell and c * bitsPerCell / 8, truncating.
  int64_t CellsForBytes(int64_t n) const { return n * 8 / bitsPerCell_; }
  int64_t BytesForCells(int64_t c) const { return c * bitsPerCell_ / 8; }

  // The grey level of a symbol: 255 * s / (levels - 1) to the nearest integer.
  uint8_t Amplitude(uint8_t s) const {
    const int l = levels_ - 1;
    return static_cast<uint8_t>(((s & mask_) * 255 + l / 2) / l);
  }

  // One symbol per cell, exactly `cells` of them: the bytes' bits, most significant first,
  // then filler symbols for the cells the bytes do not reach.
  Bytes Modulate(ByteView bytes, int64_t cells) const;

  // One symbol with a confidence per measured grey value.
  std::vector<Soft> DemodulateCells(std::span<const double> values, const Calibration& cal) const;

  // Joins soft cells into bytes (first cell in the most significant bits); a byte's
  // confidence is the lowest of its cells'. Cells beyond the last whole byte are ignored.
  Packed Pack(std::span<const Soft> soft) const;

  // Pack(DemodulateCells(values, cal)), in one pass.
  Packed Demodulate(std::span<const double> values, const Calibration& cal) const;

 private:
  friend Result<Modem> New(int levels);
  Modem(int levels, int bits)
      : levels_(levels), bitsPerCell_(bits), mask_(static_cast<uint8_t>(levels - 1)) {}

  int levels_;
  int bitsPerCell_;
  uint8_t mask_;
};

// A modem for 2, 4 or 16 levels.
Result<Modem> New(int levels);

// The index-keyed pseudo-random function behind filler cells and whitening.
uint32_t filler(uint32_t i);

// XORs every byte with the fixed whitening sequence of its position; applying it twice
// restores the bytes.
void Whiten(std::span<uint8_t> b);

// Clamps to [0, 1] (a NaN gives 0).
inline double clamp01(double v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

}  // namespace ferroglyph::modem
