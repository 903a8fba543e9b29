// The container header: how the rest of a sealed container was encrypted, its encoding and
// every check made when reading it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "crypt/identity.h"

namespace ferroglyph::crypt {

// How the master key is obtained.
enum Mode : uint8_t {
  ModePassphrase = 1,  // Argon2id over a passphrase
  ModeHybrid = 2,      // X25519 exchange and ML-KEM-768 encapsulation to a public identity
};

// How chunks are encrypted. Only one suite exists.
enum Suite : uint8_t {
  SuiteXChaCha20Poly1305 = 1,
};

inline constexpr char kMagic[4] = {'F', 'G', 'L', '1'};
inline constexpr uint8_t kFormatVersion = 1;
inline constexpr size_t kPrefixSize = 31;
inline constexpr size_t kPassphraseHeaderSize = 56;
inline constexpr size_t kHybridHeaderSize = 1183;
inline constexpr size_t kNoncePrefixSize = 19;
inline constexpr size_t kSaltSize = 16;
inline constexpr uint32_t kMinChunkSize = 1024;
inline constexpr uint32_t kMaxChunkSize = 16777216;
inline constexpr uint32_t kDefaultChunkSize = 65536;

// Argon2id defaults for new headers and the ceilings a header may ask of an opener.
inline constexpr uint32_t kDefaultArgonTime = 3;
inline constexpr uint32_t kDefaultArgonMemory = 131072;  // KiB
inline constexpr uint8_t kDefaultArgonLanes = 4;
inline constexpr uint32_t kMaxArgonTime = 16;
inline constexpr uint32_t kMaxArgonMemory = 2097152;  // KiB
inline constexpr uint32_t kMinArgonMemoryPerLane = 8;  // KiB

// The shortest passphrase a new container or a locked identity is made with, in bytes.
inline constexpr size_t kMinPassphraseSize = 8;

using Digest = std::array<uint8_t, 32>;

struct Header {
  crypt::Mode Mode{};
  crypt::Suite Suite{};
  uint32_t ChunkSize = 0;
  std::array<uint8_t, kNoncePrefixSize> noncePrefix{};
  // Passphrase mode only.
  std::array<uint8_t, kSaltSize> argonSalt{};
  uint32_t argonTime = 0;
  uint32_t argonMemory = 0;  // KiB
  uint8_t argonLanes = 0;
  // Hybrid mode only.
  Digest recipient{};
  std::array<uint8_t, 32> ephemeralPub{};
  ferroglyph::Bytes kemCipher;

  // Encoded length for the header's mode: 56, 1183, or 0 for an unknown mode.
  size_t Size() const;
  Result<ferroglyph::Bytes> MarshalBinary() const;
  // SHA-256 of the encoded header.
  Result<Digest> headerHash() const;

  // The key schedule's steps that belong to a header (crypt/key_schedule.cpp).
  // Argon2id of the passphrase under the header's salt and costs (32-byte master key). Fails
  // only when the costs themselves are unusable (a header built by hand, memory exhausted).
  Result<SecureBytes> passphraseMasterKey(ByteView passphrase) const;
  // The master key of a hybrid header for the identity that owns it; ErrNotRecipient when the
  // header names another identity, before any secret-key operation.
  Result<SecureBytes> openHybridHeader(const PrivateIdentity& id) const;
  // The key the chunks are encrypted under: the master key bound to the exact header bytes.
  Result<SecureBytes> streamKey(ByteView masterKey) const;
};

struct ParsedHeader {
  crypt::Header Header;
  size_t Size = 0;  // bytes the header occupies, 56 or 1183
};

// Reads and checks the header at the start of a container.
Result<ParsedHeader> ParseHeader(ByteView data);

}  // namespace ferroglyph::crypt
