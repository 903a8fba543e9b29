// ML-KEM-768 key encapsulation (FIPS 203).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"

namespace ferroglyph::pq {

inline constexpr size_t MLKEMSeedSize = 64;          // d || z
inline constexpr size_t MLKEMEncapsKeySize = 1184;   // ek
inline constexpr size_t MLKEMDecapsKeySize = 2400;   // expanded dk
inline constexpr size_t MLKEMCiphertextSize = 1088;  // c
inline constexpr size_t MLKEMSharedKeySize = 32;     // K
inline constexpr size_t MLKEMMessageSize = 32;       // m

// A decapsulation key expanded from its 64-byte seed; the secret bytes are zeroed on destruction.
struct MLKEMPrivateKey {
  SecureBytes Seed;           // 64 bytes, d || z
  SecureBytes Decapsulation;  // 2400 bytes, dk
  Bytes Encapsulation;        // 1184 bytes, ek
};

// ML-KEM.KeyGen_internal(d, z) from the 64-byte seed d || z. Fails only on a wrong seed size.
Result<MLKEMPrivateKey> MLKEMKeyFromSeed(std::span<const uint8_t> seed);

// Checks an encapsulation key: its length, and every coefficient below the modulus 3329.
Status MLKEMCheckEncapsulationKey(std::span<const uint8_t> ek);

struct MLKEMEncapsulation {
  Bytes Ciphertext;    // 1088 bytes
  SecureBytes Shared;  // 32 bytes
};

// Encapsulates to ek with fresh randomness (ek is checked first).
Result<MLKEMEncapsulation> MLKEMEncapsulate(std::span<const uint8_t> ek);
// The deterministic form ML-KEM.Encaps_internal(ek, m), for tests.
Result<MLKEMEncapsulation> MLKEMEncapsulateDeterministic(std::span<const uint8_t> ek,
                                                         std::span<const uint8_t> m);

// Decapsulation with implicit rejection: a wrong ciphertext of the right length gives a
// pseudo-random key; a ciphertext of the wrong length is the only error.
Result<SecureBytes> MLKEMDecapsulate(const MLKEMPrivateKey& key, std::span<const uint8_t> ct);
// The same from an expanded 2400-byte decapsulation key (the form some test vectors use);
// fails when the key's length or its embedded hash of ek is wrong.
Result<SecureBytes> MLKEMDecapsulateExpanded(std::span<const uint8_t> dk,
                                             std::span<const uint8_t> ct);

}  // namespace ferroglyph::pq
