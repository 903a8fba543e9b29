// The error kinds of the package. Most messages wrap one of them so that callers can test the
// kind.
#pragma once

#include "base/error.h"

namespace ferroglyph::crypt {

inline const Error ErrMalformedHeader = Error::Kind("crypt: malformed header");
inline const Error ErrUnsupportedContainer = Error::Kind("crypt: unsupported container");
inline const Error ErrMalformedIdentity = Error::Kind("crypt: malformed identity");
inline const Error ErrNotRecipient =
    Error::Kind("crypt: container is not addressed to this identity");
inline const Error ErrIdentityLocked =
    Error::Kind("crypt: this identity is protected by a passphrase");
inline const Error ErrBadSignature = Error::Kind("crypt: signature does not verify");
inline const Error ErrSignerMismatch =
    Error::Kind("crypt: container is signed by a different identity");
inline const Error ErrAuthenticationFailed = Error::Kind("crypt: authentication failed");
// The first chunk failed: under the wrong key it is the first to fail, so this is the only
// place a wrong passphrase and damage can look alike. Its text is the general failure's.
inline const Error ErrFirstChunkFailed = Error::Narrower(ErrAuthenticationFailed);
inline const Error ErrNoEndMarker =
    Error::Kind("crypt: stream ends without an end-of-stream marker");
inline const Error ErrTooManyChunks =
    Error::Kind("crypt: plaintext exceeds the addressable chunk count");

}  // namespace ferroglyph::crypt
