// The key schedule: the master key of a new container, from a passphrase (Argon2id) or from a
// hybrid exchange with a recipient's public identity, and the master key of an existing one.
// The steps that belong to a header (its passphrase master key, its hybrid opening and the
// stream key bound to its bytes) are the Header's own and live beside these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "crypt/header.h"
#include "crypt/identity.h"

namespace ferroglyph::crypt {

// The length of the master key and of the stream key.
inline constexpr size_t kKeySize = 32;

struct NewHeader {
  crypt::Header Header;
  SecureBytes MasterKey;
};

Result<NewHeader> newPassphraseHeader(ByteView passphrase, uint32_t chunkSize, uint32_t time,
                                      uint32_t memory, uint8_t lanes);
Result<NewHeader> newHybridHeader(const PublicIdentity& recipient, uint32_t chunkSize);
Result<SecureBytes> hybridMasterKey(ByteView sx, ByteView sk, ByteView recipientBytes,
                                    ByteView ephemeralPub, ByteView kemCipher);
Result<SecureBytes> masterKeyFor(const Header& h, ByteView passphrase, const PrivateIdentity* id);

// HKDF (extract then expand) with HMAC-SHA-512; at most 255 × 64 bytes of output.
Result<SecureBytes> hkdfSHA512(ByteView ikm, ByteView salt, ByteView info, size_t length);

}  // namespace ferroglyph::crypt
