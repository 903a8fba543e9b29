/*
 * Zeroes memory through libsodium's sodium_memzero, skipping null or empty ranges.
 */
#include "base/secure.h"

#include <sodium.h>

namespace ferroglyph {

void Wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) sodium_memzero(p, n);
}

}  // namespace ferroglyph
