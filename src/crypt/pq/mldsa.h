// ML-DSA-65 signatures (FIPS 204), pure mode with a context string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "crypt/pq/keccak.h"

namespace ferroglyph::pq {

inline constexpr size_t MLDSASeedSize = 32;         // xi
inline constexpr size_t MLDSAPublicKeySize = 1952;  // rho || t1
inline constexpr size_t MLDSASignatureSize = 3309;
inline constexpr size_t MLDSAMaxContext = 255;
inline constexpr size_t MLDSAExpandedKeySize = 4032;  // sk encoding (rho, K, tr, s1, s2, t0)
inline constexpr size_t MLDSAMuSize = 64;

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

// mu, the message representative that signing and verifying work from: SHAKE-256 of the key's
// hash tr, the context and the message. Absorbed piece by piece, so a message too long to hold
// is signed or verified in one reading; the whole-message functions above are this and the
// two below.
class MLDSAMessageHash {
 public:
  // For verifying under the 1952-byte public key pk. Errors: a wrong key length, a context
  // over 255 bytes.
  static Result<MLDSAMessageHash> ForPublicKey(std::span<const uint8_t> pk,
                                               std::span<const uint8_t> ctx);
  // For signing with key (tr is kept in its expanded form). Errors as above.
  static Result<MLDSAMessageHash> ForPrivateKey(const MLDSAPrivateKey& key,
                                                std::span<const uint8_t> ctx);
  void Absorb(std::span<const uint8_t> piece) { h_.Absorb(piece); }
  // After the last piece; the object is then spent.
  std::array<uint8_t, MLDSAMuSize> Sum();

 private:
  MLDSAMessageHash(std::span<const uint8_t> tr, std::span<const uint8_t> ctx);
  Shake256 h_;
};

// Hedged signing of the message whose representative is mu (fresh random bytes), and the same
// with the caller's 32-byte rnd, for tests.
Result<Bytes> MLDSASignMu(const MLDSAPrivateKey& key, std::span<const uint8_t> mu);
Result<Bytes> MLDSASignMuWithRandom(const MLDSAPrivateKey& key, std::span<const uint8_t> mu,
                                    std::span<const uint8_t> rnd);
// Verifies sig against mu made with MLDSAMessageHash::ForPublicKey of the same pk.
bool MLDSAVerifyMu(std::span<const uint8_t> pk, std::span<const uint8_t> mu,
                   std::span<const uint8_t> sig);

}  // namespace ferroglyph::pq
