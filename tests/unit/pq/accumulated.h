// The accumulated many-case checks: all outputs of n random cases hashed into one digest.
#pragma once

#include <string>

namespace ferroglyph::pq::tv {

// ML-KEM-768: keys from (d, z), encapsulation with m, decapsulation of it and of a random
// ciphertext; ek, dk, c, K and the rejection key absorbed into SHAKE-128. Returns the first 32
// bytes of that stream in hex, or a text beginning "error: " when a step fails.
std::string AccumulatedMLKEM(int cases);

// ML-DSA-65: keys from 32-byte seeds, deterministic signature of the empty message under the
// empty context (which must verify); public key and signature absorbed into SHAKE-128.
std::string AccumulatedMLDSA(int cases);

}  // namespace ferroglyph::pq::tv
