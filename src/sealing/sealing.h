// What sealing and opening a container mean, whichever front end asks: the key and signing
// choice turned into the block's and the cipher's options, a container opened in memory, and
// the one rule a container's signer is checked by. Each front end keeps its own words for
// what goes wrong.
#pragma once

#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/expected.h"
#include "container/container.h"
#include "crypt/header.h"
#include "crypt/identity.h"
#include "crypt/stream.h"

namespace ferroglyph::sealing {

// How a file is to be sealed: under a passphrase, or to a recipient when one is given; signed
// when a signer is given. The identities are the caller's and must outlive the options made
// from them.
struct SealChoice {
  ByteView Passphrase{};                             // used when Recipient is null
  const crypt::PublicIdentity* Recipient = nullptr;  // seals to this identity when present
  const crypt::PrivateIdentity* Signer = nullptr;    // signs the block when present
  bool Compress = true;
  uint32_t ChunkSize = 0;  // plaintext bytes per chunk, 0 = the default
  // The passphrase's Argon2id cost, 0 = the default of each; unused for a recipient.
  uint32_t ArgonTime = 0;
  uint32_t ArgonMemory = 0;
  uint8_t ArgonLanes = 0;
};

// The block's options (without the name and time of the file, which the caller sets) and the
// cipher's options that seal it.
struct SealSettings {
  container::PackOptions Pack;
  crypt::SealOptions Seal;
};

SealSettings SettingsFor(const SealChoice& choice);

// The key a container opens with: the passphrase of a passphrase container, or the identity
// one sealed to an identity names.
struct OpenKey {
  ByteView Passphrase{};  // used when Identity is null
  const crypt::PrivateIdentity* Identity = nullptr;

  // The fingerprint the payload block must name: the identity's, or zeros for a passphrase.
  crypt::Digest RecipientFingerprint() const;
};

// Where opening in memory stopped: at decrypting the container (a wrong key, damage) or at
// reading the payload block it held.
enum class OpenStep { Decrypt, Unpack };
struct OpenFailure {
  OpenStep Step;
  Error Err;
};

// Decrypts a container held in memory and reads its payload block; the decrypted block is
// wiped once read. `decrypted`, when given, is called as soon as decrypting has ended, whether
// or not it succeeded (where a caller gives back its turn at deriving a key). The payload's
// Signer is present when a signature verified; whose it must be is for CheckSigner.
Expected<container::Payload, OpenFailure> OpenInMemory(ByteView sealed, const OpenKey& key,
                                                       const std::function<void()>& decrypted = {});

// What a container's signer makes of what was asked of it.
enum class SignerCheck {
  Ok,
  NotSignedButExpected,  // a signer was named and the container is not signed
  SignedByAnother,       // signed, by someone other than the one named
  NotSignedButRequired,  // a signature was required and the container is not signed
};

// Checks a container's verified signer (none when unsigned) against the one expected (none
// when nobody is named) and the demand for a signature. Two identities are the same signer
// when their public keys are the same, every byte of them.
SignerCheck CheckSigner(const std::optional<crypt::PublicIdentity>& signer,
                        const std::optional<crypt::PublicIdentity>& expected,
                        bool requireSignature);

}  // namespace ferroglyph::sealing
