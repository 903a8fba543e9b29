// Shared fixtures of the crypt tests: cheap Argon2id costs and identities made once.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypt/identity.h"
#include "crypt/stream.h"

namespace ferroglyph::crypt::testing {

inline SealOptions PassphraseOptions(std::string_view pass, uint32_t chunk = 0) {
  SealOptions o;
  o.Passphrase = SecureBytes(AsBytes(pass));
  o.ArgonTime = 1;
  o.ArgonMemory = 8192;
  o.ArgonLanes = 1;
  o.ChunkSize = chunk;
  return o;
}

// Two identities per test binary; generating them is the slow part.
inline const PrivateIdentity& Alice() {
  static const PrivateIdentity id = *GenerateIdentity();
  return id;
}
inline const PrivateIdentity& Bob() {
  static const PrivateIdentity id = *GenerateIdentity();
  return id;
}

inline Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  return b;
}

// The error's message, or "ok" when there is none.
template <class T>
std::string Msg(const Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

}  // namespace ferroglyph::crypt::testing
