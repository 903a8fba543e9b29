// Sealing and opening: the plaintext cut into chunks, each encrypted and authenticated with
// XChaCha20-Poly1305 under the stream key, with a nonce and associated data that carry the
// chunk's index and whether it is the last one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "crypt/header.h"
#include "crypt/identity.h"

namespace ferroglyph::crypt {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kChunkADSize = 37;

struct SealOptions {
  SecureBytes Passphrase;                  // empty when sealing to a recipient
  const PublicIdentity* Recipient = nullptr;  // absent when sealing under a passphrase
  uint32_t ArgonTime = 0;                  // passes, 0 = 3
  uint32_t ArgonMemory = 0;                // KiB, 0 = 131072
  uint8_t ArgonLanes = 0;                  // 0 = 4
  uint32_t ChunkSize = 0;                  // plaintext bytes per chunk, 0 = 65536

  Status validate() const;
};

// Seals the plaintext under a passphrase or to a recipient; gives the container bytes.
Result<Bytes> Seal(ByteView plaintext, const SealOptions& opts);

// Opens a container with the passphrase (mode 1) or the identity (mode 2).
Result<Bytes> Open(ByteView container, ByteView passphrase, const PrivateIdentity* id);

// The chunk engine of one container.
struct streamCipher {
  SecureBytes key;  // the stream key
  std::array<uint8_t, kNoncePrefixSize> noncePrefix{};
  Digest headerHash{};

  // Encrypts `chunk` as chunk `index`; writes chunk.size() + 16 bytes to `out`.
  void seal(ByteView chunk, uint32_t index, bool final, uint8_t* out) const;
  // Authenticates and decrypts `sealed` (ciphertext and tag) as chunk `index`; writes
  // sealed.size() - 16 bytes to `out` only when it authenticates.
  bool open(ByteView sealed, uint32_t index, bool final, uint8_t* out) const;
};

Result<streamCipher> newChunkWriter(const Header& h, ByteView masterKey);

// XChaCha20-Poly1305 (IETF): ciphertext followed by the 16-byte tag.
void aeadSeal(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext, uint8_t* out);
bool aeadOpen(ByteView key, ByteView nonce, ByteView ad, ByteView sealed, uint8_t* out);

}  // namespace ferroglyph::crypt
