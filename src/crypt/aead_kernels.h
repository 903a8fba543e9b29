// XChaCha20-Poly1305 (IETF) of one message: libsodium's, and, where the build has OpenSSL's
// libcrypto, a twin built on its ChaCha20-Poly1305 (the subkey from HChaCha20 over the first 16
// nonce bytes, then the 12-byte-nonce construction with four zero bytes and the last 8), whose
// AVX2 and AVX-512 code seals and opens several times faster. aeadSeal and aeadOpen in stream.cpp
// pick one; the tests compare the two.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace ferroglyph::crypt::detail {

// Writes the ciphertext and then the 16-byte tag to `out`.
void AeadSealPortable(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext, uint8_t* out);
// Writes the plaintext to `out` only when `sealed` authenticates.
bool AeadOpenPortable(ByteView key, ByteView nonce, ByteView ad, ByteView sealed, uint8_t* out);

#ifdef FG_HAVE_LIBCRYPTO
void AeadSealLibcrypto(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext, uint8_t* out);
// Decrypts while it authenticates: when `sealed` does not authenticate, `out` is zeroed.
bool AeadOpenLibcrypto(ByteView key, ByteView nonce, ByteView ad, ByteView sealed, uint8_t* out);
// Drops the calling thread's cipher context, and the key it last held.
void AeadForgetLibcrypto();
#endif

}  // namespace ferroglyph::crypt::detail
