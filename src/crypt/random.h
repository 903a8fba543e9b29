// The system's cryptographic random source, through libsodium.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error.h"

namespace ferroglyph::crypt {

// Prepares libsodium (idempotent, thread-safe): selects its fastest primitives. False when
// the library cannot be used.
bool sodiumReady();

// Fills every buffer completely from the system's cryptographic random source, in order.
Status fillRandom(std::initializer_list<std::span<uint8_t>> bufs);

}  // namespace ferroglyph::crypt
