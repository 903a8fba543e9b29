// ML-DSA-65 signatures (FIPS 204), pure mode with a context string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"

namespace ferroglyph::pq {

inline constexpr size_t MLDSASeedSize = 32;         // xi
inline constexpr size_t MLDSAPublicKeySize = 1952;  // rho || t1
inline constexpr size_t MLDSASignatureSize = 3309;
inline constexpr size_t MLDSAMaxContext = 255;
inline constexpr size_t MLDSAExpandedKeySize = 4032;  // sk encoding (rho, K, tr, s1, s2, t0)

namespace detail {
struct MLDSASigningCache;
}

// A signing key expanded from its 32-byte seed; secret parts are zeroed on destruction.
// The expanded form is opaque to callers: build it with MLDSAKeyFromSeed.
struct MLDSAPrivateKey {
  SecureBytes Seed;      // 32 bytes, xi
  SecureBytes Expanded;  // implementation's expanded signing key (sk encoding, 4032 bytes)
  Bytes Public;          // 1952 bytes
  // Where the first signature leaves what signing derives from Expanded (the matrix A-hat and
  // the NTT forms of s1, s2 and t0), for the next ones; made by the two functions below, shared
  // by copies of the key, its secrets wiped when the last copy goes. A key assembled by hand
  // has none, and signing then derives it each time.
  std::shared_ptr<detail::MLDSASigningCache> Signing;
};

// ML-DSA.KeyGen_internal(xi). Fails only on a wrong seed size.
Result<MLDSAPrivateKey> MLDSAKeyFromSeed(std::span<const uint8_t> seed);

// A private key from its 4032-byte sk encoding alone (no seed; for keys and test vectors that
// only exist in that form). Checks every s1 and s2 coefficient, recomputes t from them and
// requires the stored t0 and tr to match; fills Public. Seed stays empty.
Result<MLDSAPrivateKey> MLDSAKeyFromExpanded(std::span<const uint8_t> sk);

// Checks a public key's encoding (its length).
Status MLDSACheckPublicKey(std::span<const uint8_t> pk);

// Hedged signing of msg under ctx (at most 255 bytes, else an error) with 32 fresh random bytes.
Result<Bytes> MLDSASign(const MLDSAPrivateKey& key, std::span<const uint8_t> msg,
                        std::span<const uint8_t> ctx);
// The same with the caller's 32-byte rnd (all zero gives the deterministic variant), for tests.
Result<Bytes> MLDSASignWithRandom(const MLDSAPrivateKey& key, std::span<const uint8_t> msg,
                                  std::span<const uint8_t> ctx, std::span<const uint8_t> rnd);

// Verifies sig over msg under ctx with the 1952-byte public key. False for any malformed input.
bool MLDSAVerify(std::span<const uint8_t> pk, std::span<const uint8_t> msg,
                 std::span<const uint8_t> ctx, std::span<const uint8_t> sig);

}  // namespace ferroglyph::pq
