// Sealing and opening shared by the command line and the page.
#include "sealing/sealing.h"

#include <utility>

namespace ferroglyph::sealing {

// A recipient takes precedence: when one is given, the passphrase and the Argon2id costs in the
// choice are not carried over.
SealSettings SettingsFor(const SealChoice& choice) {
  SealSettings s;
  s.Pack.Compression = choice.Compress ? container::CompressionGzip : container::CompressionNone;
  s.Pack.Signer = choice.Signer;
  if (choice.Recipient != nullptr) {
    s.Seal.Recipient = choice.Recipient;
    // The block names the identity it is sealed to, because OpenInMemory passes the opener's own
    // fingerprint to container::Open for comparison.
    s.Pack.RecipientFingerprint = choice.Recipient->Fingerprint();
  } else {
    s.Seal.Passphrase = SecureBytes(choice.Passphrase);
    s.Seal.ArgonTime = choice.ArgonTime;
    s.Seal.ArgonMemory = choice.ArgonMemory;
    s.Seal.ArgonLanes = choice.ArgonLanes;
  }
  s.Seal.ChunkSize = choice.ChunkSize;
  return s;
}

crypt::Digest OpenKey::RecipientFingerprint() const {
  return Identity != nullptr ? Identity->Public.Fingerprint() : crypt::Digest{};
}

Expected<container::Payload, OpenFailure> OpenInMemory(ByteView sealed, const OpenKey& key,
                                                       const std::function<void()>& decrypted) {
  auto plain = crypt::Open(sealed, key.Passphrase, key.Identity);
  if (decrypted) decrypted();
  if (!plain) return Unexpected<OpenFailure>(OpenFailure{OpenStep::Decrypt, plain.error()});
  auto payload = container::Open(*plain, key.RecipientFingerprint());
  // Wiping comes before the check of `payload`, so the decrypted block is cleared when unpacking
  // fails too.
  Wipe(*plain);
  if (!payload) return Unexpected<OpenFailure>(OpenFailure{OpenStep::Unpack, payload.error()});
  return std::move(*payload);
}

SignerCheck CheckSigner(const std::optional<crypt::PublicIdentity>& signer,
                        const std::optional<crypt::PublicIdentity>& expected,
                        bool requireSignature) {
  // A named signer decides alone: an unsigned container then gives NotSignedButExpected whatever
  // requireSignature says. With nobody named, a signature by anyone passes, and an unsigned
  // container passes unless a signature is required.
  if (expected) {
    if (!signer) return SignerCheck::NotSignedButExpected;
    return signer->Bytes() == expected->Bytes() ? SignerCheck::Ok : SignerCheck::SignedByAnother;
  }
  if (requireSignature && !signer) return SignerCheck::NotSignedButRequired;
  return SignerCheck::Ok;
}

}  // namespace ferroglyph::sealing
