/*
 * Fills the caller's buffers through libsodium after initialising it, writing nothing if that
 * fails.
 */
#include "crypt/random.h"

#include <sodium.h>

namespace ferroglyph::crypt {

// sodium_init returns 1 when already initialised, which also counts as success.
bool sodiumReady() { return sodium_init() >= 0; }

Status fillRandom(std::initializer_list<std::span<uint8_t>> bufs) {
  if (!sodiumReady()) {
    return Fail(Wrapf(Errorf("the random source could not be initialised"),
                      "crypt: reading system randomness: {}"));
  }
  for (auto b : bufs) randombytes_buf(b.data(), b.size());
  return {};
}

}  // namespace ferroglyph::crypt
