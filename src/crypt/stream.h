// Sealing and opening: the plaintext cut into chunks, each encrypted and authenticated with
// XChaCha20-Poly1305 under the stream key, with a nonce and associated data that carry the
// chunk's index and whether it is the last one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "crypt/header.h"
#include "crypt/identity.h"
#include "crypt/key_schedule.h"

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

// The length of the container that seals `payloadSize` bytes under a header of `mode` in chunks
// of `chunkSize` plaintext bytes: the header, the payload, and a 4-byte length and a tag per
// chunk (one chunk for an empty payload). 0 for an unknown mode.
uint64_t SealedSize(Mode mode, uint64_t payloadSize, uint32_t chunkSize = kDefaultChunkSize);

// Opens a container with the passphrase (mode 1) or the identity (mode 2).
Result<Bytes> Open(ByteView container, ByteView passphrase, const PrivateIdentity* id);

// Streams for the constant-memory forms. A reader fills as much of the buffer as it can and
// gives how much it filled, 0 only at the end; a writer takes all the bytes it is given.
using ReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;
using WriteFn = std::function<Status(ByteView)>;

// Seals `size` plaintext bytes taken from `in` and hands the container to `out` as it goes;
// the same bytes Seal gives. Gives the container's length. A reader that ends early or runs
// past `size` is an error.
Result<uint64_t> SealStream(const ReadFn& in, uint64_t size, const SealOptions& opts,
                            const WriteFn& out);
// The same under a header and master key already made (Seal and SealStream make them).
Result<Bytes> sealWith(ByteView plaintext, const NewHeader& nh);
Result<uint64_t> sealStreamWith(const ReadFn& in, uint64_t size, const NewHeader& nh,
                                const WriteFn& out);

// Opens a container read from `in` (from its first byte), handing the plaintext to `out` in
// order as chunks authenticate, with the checks and messages of Open. Plaintext handed out
// before a failure is not to be used: the caller keeps it where nobody sees it and drops it.
// Gives the plaintext's length.
Result<uint64_t> OpenStream(const ReadFn& in, ByteView passphrase, const PrivateIdentity* id,
                            const WriteFn& out);

// The chunk engine of one container.
struct StreamCipher {
  SecureBytes key;  // the stream key
  std::array<uint8_t, kNoncePrefixSize> noncePrefix{};
  Digest headerHash{};

  // Encrypts `chunk` as chunk `index`; writes chunk.size() + 16 bytes to `out`.
  void seal(ByteView chunk, uint32_t index, bool final, uint8_t* out) const;
  // Authenticates and decrypts `sealed` (ciphertext and tag) as chunk `index`; writes
  // sealed.size() - 16 bytes to `out` only when it authenticates.
  bool open(ByteView sealed, uint32_t index, bool final, uint8_t* out) const;
};

Result<StreamCipher> newChunkWriter(const Header& h, ByteView masterKey);

// XChaCha20-Poly1305 (IETF): ciphertext followed by the 16-byte tag.
void aeadSeal(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext, uint8_t* out);
bool aeadOpen(ByteView key, ByteView nonce, ByteView ad, ByteView sealed, uint8_t* out);

}  // namespace ferroglyph::crypt
