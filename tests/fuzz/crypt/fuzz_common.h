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

// Brings a passphrase header's costs into a small range (at most 2 passes, 3 lanes, 8 KiB per
// lane plus at most 63 KiB), leaving costs already in range alone, and addresses a hybrid
// header to the fixed identity when `address` is set.
inline void Tame(Bytes& c, bool address) {
  if (c.size() >= kPassphraseHeaderSize && c[5] == ModePassphrase) {
    uint32_t time = LoadBE32(&c[47]);
    uint32_t memory = LoadBE32(&c[51]);
    uint8_t lanes = c[55];
    if (time > 2) time %= 3;
    if (lanes > 3) lanes %= 4;  // 0 stays possible: refused
    const uint32_t least = 8u * lanes;
    if (memory < least || memory > least + 63) {
      memory = c[54] == 0xff && lanes > 0 ? least - 1 : least + memory % 64;  // sometimes too low
    }
    StoreBE32(&c[47], time);
    StoreBE32(&c[51], memory);
    c[55] = lanes;
  }
  if (address && c.size() >= 63 && c[5] == ModeHybrid) {
    const auto fp = FixedIdentity().Public.Fingerprint();
    std::copy(fp.begin(), fp.end(), c.begin() + 31);
  }
}

}  // namespace ferroglyph::crypt::fuzz
