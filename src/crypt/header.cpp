/*
 * Turns a Header into its fixed-layout byte encoding and back, and hashes that encoding.
 * MarshalBinary writes a 31-byte common prefix and then the fields of the mode; ParseHeader reads
 * them back at numeric offsets, so a layout change has to be made on both sides. ParseHeader
 * either stores a header byte in a field or compares it with the constant MarshalBinary writes, so
 * a parsed header encodes to the same bytes again. That is why headerHash can work from a fresh
 * encoding and still match the bytes that were read.
 */
#include "crypt/header.h"

#include <sodium.h>

#include <cstring>

#include "base/format.h"
#include "crypt/errors.h"

namespace ferroglyph::crypt {

namespace {

Digest sha256(ByteView b) {
  Digest d;
  crypto_hash_sha256(d.data(), b.data(), b.size());
  return d;
}

}  // namespace

size_t Header::Size() const {
  switch (Mode) {
    case ModePassphrase:
      return kPassphraseHeaderSize;
    case ModeHybrid:
      return kHybridHeaderSize;
  }
  return 0;
}

Result<ferroglyph::Bytes> Header::MarshalBinary() const {
  // Zero means an unknown mode, so past this check the else branch below can only be the hybrid
  // one.
  const size_t expected = Size();
  if (expected == 0) {
    return Fail(Wrapf(ErrUnsupportedContainer, "{}: unknown mode {}", unsigned{Mode}));
  }
  ferroglyph::Bytes out;
  out.reserve(kPrefixSize + 32 + 32 + kemCipher.size());
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.push_back(kFormatVersion);
  out.push_back(Mode);
  out.push_back(Suite);
  // The reserved flags byte; ParseHeader refuses anything but 0 here.
  out.push_back(0);
  uint8_t be[4];
  StoreBE32(be, ChunkSize);
  out.insert(out.end(), be, be + 4);
  out.insert(out.end(), noncePrefix.begin(), noncePrefix.end());
  if (Mode == ModePassphrase) {
    out.insert(out.end(), argonSalt.begin(), argonSalt.end());
    StoreBE32(be, argonTime);
    out.insert(out.end(), be, be + 4);
    StoreBE32(be, argonMemory);
    out.insert(out.end(), be, be + 4);
    out.push_back(argonLanes);
  } else {
    out.insert(out.end(), recipient.begin(), recipient.end());
    out.insert(out.end(), ephemeralPub.begin(), ephemeralPub.end());
    out.insert(out.end(), kemCipher.begin(), kemCipher.end());
  }
  // Only kemCipher varies in length, so in hybrid mode this catches a ciphertext of the wrong
  // size: 1183 - 95 leaves room for exactly 1088 bytes.
  if (out.size() != expected) {
    return Fail(Errorf("crypt: internal header size mismatch: built {}, expected {}", out.size(),
                       expected));
  }
  return out;
}

Result<Digest> Header::headerHash() const {
  auto b = MarshalBinary();
  if (!b) return Fail(b.error());
  return sha256(*b);
}

Result<ParsedHeader> ParseHeader(ByteView data) {
  // Covers every read up to offset 30; each mode branch then checks its own full length before
  // reading further.
  if (data.size() < kPrefixSize) {
    return Fail(Wrapf(ErrMalformedHeader, "{}: {} bytes is shorter than the common prefix",
                      data.size()));
  }
  if (std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) {
    return Fail(Wrapf(ErrMalformedHeader, "{}: bad magic"));
  }
  if (data[4] != kFormatVersion) {
    return Fail(Wrapf(ErrUnsupportedContainer, "{}: format version {}, this build reads {}",
                      unsigned{data[4]}, unsigned{kFormatVersion}));
  }
  ParsedHeader p;
  Header& h = p.Header;
  // The casts let through values that are not enumerators. An unknown suite is refused just below,
  // an unknown mode only by the last return, after the chunk size has been checked.
  h.Mode = static_cast<Mode>(data[5]);
  h.Suite = static_cast<Suite>(data[6]);
  if (data[7] != 0) {
    return Fail(Wrapf(ErrUnsupportedContainer, "{}: reserved flags byte is {}, expected 0",
                      HexPrefixed(data[7])));
  }
  if (h.Suite != SuiteXChaCha20Poly1305) {
    return Fail(Wrapf(ErrUnsupportedContainer, "{}: cipher suite {}", unsigned{h.Suite}));
  }
  h.ChunkSize = LoadBE32(data.data() + 8);
  if (h.ChunkSize < kMinChunkSize || h.ChunkSize > kMaxChunkSize) {
    return Fail(Wrapf(ErrMalformedHeader, "{}: chunk size {} is outside [{}, {}]", h.ChunkSize,
                      kMinChunkSize, kMaxChunkSize));
  }
  std::memcpy(h.noncePrefix.data(), data.data() + 12, kNoncePrefixSize);

  if (h.Mode == ModePassphrase) {
    if (data.size() < kPassphraseHeaderSize) {
      return Fail(Wrapf(ErrMalformedHeader, "{}: truncated passphrase header"));
    }
    std::memcpy(h.argonSalt.data(), data.data() + 31, kSaltSize);
    h.argonTime = LoadBE32(data.data() + 47);
    h.argonMemory = LoadBE32(data.data() + 51);
    h.argonLanes = data[55];
    if (h.argonTime == 0 || h.argonLanes == 0) {
      return Fail(Wrapf(ErrMalformedHeader, "{}: Argon2id time and lanes must be non-zero"));
    }
    // The costs come from the container itself, so these ceilings bound the work and memory it can
    // demand of whoever opens it.
    if (h.argonTime > kMaxArgonTime) {
      return Fail(Wrapf(ErrMalformedHeader, "{}: header asks for {} Argon2id passes, refusing above {}",
                        h.argonTime, kMaxArgonTime));
    }
    // The lane count is a single byte, so the product is at most 8 * 255 = 2040 and cannot
    // overflow; 4 lanes need at least 32 KiB.
    const uint32_t minMemory = kMinArgonMemoryPerLane * h.argonLanes;
    if (h.argonMemory < minMemory) {
      return Fail(Wrapf(ErrMalformedHeader,
                        "{}: Argon2id memory {} KiB is below the {} KiB minimum for {} lanes",
                        h.argonMemory, minMemory, unsigned{h.argonLanes}));
    }
    if (h.argonMemory > kMaxArgonMemory) {
      return Fail(Wrapf(ErrMalformedHeader,
                        "{}: header asks for {} KiB of Argon2id memory, refusing above {} KiB",
                        h.argonMemory, kMaxArgonMemory));
    }
    // Tells the caller where the header ends; data may run on past it and is not examined here.
    p.Size = kPassphraseHeaderSize;
    return p;
  }
  if (h.Mode == ModeHybrid) {
    if (data.size() < kHybridHeaderSize) {
      return Fail(Wrapf(ErrMalformedHeader, "{}: truncated hybrid header"));
    }
    std::memcpy(h.recipient.data(), data.data() + 31, 32);
    std::memcpy(h.ephemeralPub.data(), data.data() + 63, 32);
    h.kemCipher.assign(data.begin() + 95, data.begin() + kHybridHeaderSize);
    p.Size = kHybridHeaderSize;
    return p;
  }
  return Fail(Wrapf(ErrUnsupportedContainer, "{}: mode {}", unsigned{h.Mode}));
}

}  // namespace ferroglyph::crypt
