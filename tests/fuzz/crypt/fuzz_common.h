// Fixed material for the crypt fuzz targets: a passphrase, a deterministic identity, and a way
// to keep the Argon2id costs of a fuzzed header small.
#pragma once

#include <cstdlib>
#include <string>

#include "base/bytes.h"
#include "crypt/header.h"
#include "crypt/identity.h"

namespace ferroglyph::crypt::fuzz {

inline const ByteView kPassphrase = AsBytes("fuzz passphrase");

// An identity from fixed seeds, so that runs are reproducible.
inline const PrivateIdentity& FixedIdentity() {
  static const PrivateIdentity id = [] {
    Bytes seeds(kPrivateIdentitySize);
    for (size_t i = 0; i < seeds.size(); ++i) seeds[i] = static_cast<uint8_t>(i * 13 + 5);
    auto r = ParsePrivateIdentity(std::string(kSecretPrefix) + base64Encode(seeds));
    if (!r) std::abort();
    return *r;
  }();
  return id;
}

// Rewrites a passphrase header's costs into a small range (at most 2 passes, 64 KiB, 4 lanes)
// and, for a hybrid header, addresses it to the fixed identity when `address` is set.
inline void Tame(Bytes& c, bool address) {
  if (c.size() >= kPassphraseHeaderSize && c[5] == ModePassphrase) {
    const uint8_t lanes = static_cast<uint8_t>(c[55] % 4);  // 0 stays 0: refused
    const uint32_t time = LoadBE32(&c[47]) % 3;
    const uint32_t memory = 8u * lanes + LoadBE32(&c[51]) % 64;
    StoreBE32(&c[47], time);
    StoreBE32(&c[51], c[54] == 0xff ? 8u * lanes - (lanes > 0) : memory);  // sometimes too low
    c[55] = lanes;
  }
  if (address && c.size() >= 63 && c[5] == ModeHybrid) {
    const auto fp = FixedIdentity().Public.Fingerprint();
    std::copy(fp.begin(), fp.end(), c.begin() + 31);
  }
}

}  // namespace ferroglyph::crypt::fuzz
