// Hybrid payload signatures: an Ed25519 and an ML-DSA-65 signature over a message that binds
// the signer's whole public identity and the recipient's fingerprint.
//
// Both halves are made and checked over a payload handed over in pieces, so a payload of any
// length is signed and verified at constant memory: signing reads it twice (Ed25519 needs the
// nonce, made from the whole message, before the hash that it signs), verifying reads it once.
// Sign and Verify over bytes in memory are those streams fed one piece.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <sodium.h>

#include "base/bytes.h"
#include "base/error.h"
#include "crypt/header.h"
#include "crypt/identity.h"
#include "crypt/pq/mldsa.h"

namespace ferroglyph::crypt {

inline constexpr std::string_view kSignatureLabel = "ferroglyph/v1 payload signature";
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kSignatureSize = 3373;

// The second reading of a payload being signed did not give the bytes of the first.
inline const Error ErrPayloadChanged =
    Error::Kind("crypt: the payload changed between the two readings of its signature");

// ML-DSA's hedging bytes; the system random source when none is given (tests fix them).
using SigningRandom = std::array<uint8_t, 32>;

// The 3373-byte signature block over `payload` by `signer` for the recipient `fingerprint`
// (32 zero bytes for passphrase sealing).
Result<Bytes> Sign(ByteView payload, const PrivateIdentity* signer, const Digest& fingerprint,
                   const SigningRandom* random = nullptr);

// Nothing when both halves verify; otherwise an error wrapping ErrBadSignature.
Status Verify(ByteView payload, const PublicIdentity& signer, const Digest& fingerprint,
              ByteView signature);

// Pure Ed25519 (no pre-hash, no context) over a message handed over in pieces, with the
// expanded 64-byte key (seed then public key): byte for byte the signature of libsodium's
// crypto_sign_detached. Update with the whole message, Rewind, Update with it again, Finish;
// Finish gives nothing when the two readings differed.
class Ed25519StreamSigner {
 public:
  explicit Ed25519StreamSigner(ByteView expandedKey);
  Ed25519StreamSigner(const Ed25519StreamSigner&) = delete;
  Ed25519StreamSigner& operator=(const Ed25519StreamSigner&) = delete;
  ~Ed25519StreamSigner();
  void Update(ByteView piece);
  void Rewind();
  std::optional<std::array<uint8_t, 64>> Finish();

 private:
  crypto_hash_sha512_state pass_;   // the nonce hash, then the challenge hash
  crypto_hash_sha512_state again_;  // the nonce hash once more, over the second reading
  uint8_t prefix_[32];              // second half of SHA-512(seed)
  uint8_t a_[32];                   // the secret scalar, reduced
  uint8_t nonceHash_[64];
  uint8_t r_[32];
  uint8_t R_[32];
  uint8_t A_[32];
  bool usable_ = false;
  bool second_ = false;
};

// Its verification, accepting exactly what crypto_sign_verify_detached accepts: S below the
// group order, A canonical, on the curve and not of small order, R not of small order.
class Ed25519StreamVerifier {
 public:
  Ed25519StreamVerifier(ByteView publicKey, ByteView signature);
  void Update(ByteView piece);
  bool Finish();

 private:
  crypto_hash_sha512_state h_;
  uint8_t A_[32];
  uint8_t sig_[64];
  bool sized_ = false;
};

// Sign over a payload read twice: Write every piece, Rewind, Write the same pieces again,
// Finish. The first reading gives Ed25519's nonce and ML-DSA's message representative, the
// second Ed25519's challenge; a second reading that differs from the first is ErrPayloadChanged
// and gives no signature (two Ed25519 signatures sharing a nonce would give the key away).
class PayloadSigner {
 public:
  static Result<PayloadSigner> Make(const PrivateIdentity* signer, const Digest& fingerprint,
                                    const SigningRandom* random = nullptr);
  void Write(ByteView piece);
  // Ends the first reading; the ML-DSA half is made here. Errors from ML-DSA signing.
  Status Rewind();
  // Ends the second reading: the 3373-byte signature block.
  Result<Bytes> Finish();

 private:
  PayloadSigner() = default;

  std::unique_ptr<Ed25519StreamSigner> ed_;
  std::optional<pq::MLDSAMessageHash> mu_;
  const PrivateIdentity* signer_ = nullptr;
  Bytes prefix_;  // label ‖ signer's public encoding ‖ fingerprint
  Bytes mldsa_;
  std::optional<SigningRandom> random_;
  bool second_ = false;
};

// Verify over a payload read once: Write every piece, then Finish.
class PayloadVerifier {
 public:
  // Errors: a signature block of the wrong length (wrapping ErrBadSignature).
  static Result<PayloadVerifier> Make(const PublicIdentity& signer, const Digest& fingerprint,
                                      ByteView signature);
  void Write(ByteView piece);
  // Nothing when both halves verify; otherwise an error wrapping ErrBadSignature.
  Status Finish();

 private:
  PayloadVerifier() = default;

  std::optional<Ed25519StreamVerifier> ed_;
  std::optional<pq::MLDSAMessageHash> mu_;
  Bytes mldsaPublic_;
  Bytes mldsa_;
};

// The whole-message forms of the two Ed25519 streams.
std::array<uint8_t, 64> ed25519Sign(ByteView expandedKey, ByteView message);
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace ferroglyph::crypt
