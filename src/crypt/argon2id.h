// Argon2id, version 0x13 (RFC 9106): the memory-hard hash that turns a passphrase into the
// master key of a passphrase-sealed container. The lanes of each slice are filled on threads,
// and the block compression runs in AVX-512 or AVX2 where the processor has them; the portable
// compression is the fallback and the reference the vector ones are tested against. Every core
// gives the same tag.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace ferroglyph::crypt {

// The block compressions, slowest first.
enum class Argon2Core {
  Portable,
  Avx2,
  Avx512,
};

// True when this build has the core and the processor can run it.
bool Argon2CoreAvailable(Argon2Core core);
// The fastest core the processor can run.
Argon2Core Argon2FastestCore();
// "portable", "avx2" or "avx512".
const char* Argon2CoreName(Argon2Core core);

struct Argon2idParams {
  uint32_t Time = 0;       // passes over the memory, at least 1
  uint32_t MemoryKiB = 0;  // at least 8 per lane; rounded down to a multiple of 4 per lane
  uint32_t Lanes = 0;      // 1 to 16777215
  ByteView Secret;         // optional secret key K
  ByteView AssociatedData; // optional associated data X
  uint32_t Threads = 0;    // 0: as many as the processor has, never more than the lanes
};

// Fills `tag` (16 bytes or more) with Argon2id of the password and salt (8 bytes or more)
// under `params`, computed with `core`. Fails on parameters outside the ranges above, a core
// the processor lacks, or memory that cannot be had. The working memory is wiped before it is
// released; the tag is the caller's to wipe.
Status Argon2id(ByteView password, ByteView salt, const Argon2idParams& params,
                std::span<uint8_t> tag, Argon2Core core);
// The same with the fastest core.
Status Argon2id(ByteView password, ByteView salt, const Argon2idParams& params,
                std::span<uint8_t> tag);

}  // namespace ferroglyph::crypt
