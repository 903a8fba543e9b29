// Locked identities: a private identity's text form sealed under a passphrase, written as text
// with its own prefix so that an identity file holds either form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypt/header.h"
#include "crypt/identity.h"

namespace ferroglyph::crypt {

inline constexpr std::string_view kLockedPrefix = "ferroglyph-locked-v1:";

// The locked text of the identity: "ferroglyph-locked-v1:" and the base64 of a passphrase
// container holding its private text. Costs of 0 take the defaults.
Result<std::string> LockIdentity(const PrivateIdentity* id, ByteView passphrase, uint32_t time,
                                 uint32_t memory, uint8_t lanes);

// True when the text, trimmed, begins with the locked prefix.
bool IsLockedIdentity(std::string_view text);

// The header of the passphrase container inside a locked text: its key-derivation costs, read
// before any work is done for it.
Result<Header> LockedIdentityHeader(std::string_view text);

// The identity of a locked or a plain private text. A locked text with an empty passphrase
// gives ErrIdentityLocked.
Result<PrivateIdentity> UnlockIdentity(std::string_view text, ByteView passphrase);

}  // namespace ferroglyph::crypt
