// Hybrid payload signatures: an Ed25519 and an ML-DSA-65 signature over a message that binds
// the signer's whole public identity and the recipient's fingerprint.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypt/header.h"
#include "crypt/identity.h"

namespace ferroglyph::crypt {

inline constexpr std::string_view kSignatureLabel = "ferroglyph/v1 payload signature";
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kSignatureSize = 3373;

// The 3373-byte signature block over `payload` by `signer` for the recipient `fingerprint`
// (32 zero bytes for passphrase sealing).
Result<Bytes> Sign(ByteView payload, const PrivateIdentity* signer, const Digest& fingerprint);

// Nothing when both halves verify; otherwise an error wrapping ErrBadSignature.
Status Verify(ByteView payload, const PublicIdentity& signer, const Digest& fingerprint,
              ByteView signature);

// Pure Ed25519 with the expanded 64-byte key (seed then public key), and its verification.
std::array<uint8_t, 64> ed25519Sign(ByteView expandedKey, ByteView message);
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace ferroglyph::crypt
