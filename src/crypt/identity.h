// Identities: hybrid key sets. X25519 and ML-KEM-768 receive containers, Ed25519 and ML-DSA-65
// sign payloads. The public half travels as text and is named by its SHA-256 fingerprint; the
// private half stores only seeds and derives the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "crypt/pq/mldsa.h"
#include "crypt/pq/mlkem.h"

namespace ferroglyph::crypt {

inline constexpr size_t kPublicIdentitySize = 3200;
inline constexpr size_t kPrivateIdentitySize = 160;
inline constexpr std::string_view kPublicPrefix = "ferroglyph-public-v1:";
inline constexpr std::string_view kSecretPrefix = "ferroglyph-secret-v1:";

struct PublicIdentity {
  std::array<uint8_t, 32> x25519{};
  ferroglyph::Bytes mlkem;  // 1184-byte encapsulation key
  std::array<uint8_t, 32> ed25519{};
  ferroglyph::Bytes mldsa;  // 1952-byte public key

  // The 3200-byte encoding: X25519, ML-KEM, Ed25519, ML-DSA.
  ferroglyph::Bytes Bytes() const;
  // SHA-256 of Bytes().
  std::array<uint8_t, 32> Fingerprint() const;
  // "ferroglyph-public-v1:" and the base64 of Bytes(), 4288 characters.
  std::string String() const;
  // The first 8 fingerprint bytes as "xxxx-xxxx-xxxx-xxxx".
  std::string Short() const;
};

struct PrivateIdentity {
  PublicIdentity Public;
  SecureBytes x25519;  // 32-byte private key
  pq::MLKEMPrivateKey mlkem;
  SecureBytes ed25519Seed;  // 32 bytes
  SecureBytes mldsaSeed;    // 32 bytes
  SecureBytes ed25519;      // 64 bytes: seed then public key
  pq::MLDSAPrivateKey mldsa;

  // Derives the signing keys from the seeds and fills Public with them and the given keys.
  Status finish(ByteView x25519Public, ByteView encapsulationKey);
  // The 160-byte encoding of the seeds.
  SecureBytes Bytes() const;
  // "ferroglyph-secret-v1:" and the base64 of Bytes(), 235 characters.
  SecureString String() const;
};

Result<PrivateIdentity> GenerateIdentity();
Result<PublicIdentity> ParsePublicIdentity(std::string_view text);
Result<PublicIdentity> publicIdentityFromBytes(ByteView b);
Result<PrivateIdentity> ParsePrivateIdentity(std::string_view text);

// Trims white space, checks the prefix and decodes the base64 that follows it.
Result<SecureBytes> decodeToken(std::string_view text, std::string_view prefix);

// URL-safe base64 without padding.
std::string base64Encode(ByteView b);
SecureString base64EncodeSecret(ByteView b);


// X25519.
struct X25519KeyPair {
  SecureBytes Private;  // 32 bytes
  std::array<uint8_t, 32> Public{};
};
Result<X25519KeyPair> ecdhX25519Generate();
// The public key of a 32-byte private key.
Result<std::array<uint8_t, 32>> x25519PublicKey(ByteView priv);
// The shared secret; an error for a low-order peer key (all-zero result).
Result<SecureBytes> x25519(ByteView priv, ByteView peer);

}  // namespace ferroglyph::crypt
