#include "accumulated.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "crypt/pq/keccak.h"
#include "crypt/pq/mldsa.h"
#include "crypt/pq/mlkem.h"

namespace ferroglyph::pq::tv {

std::string AccumulatedMLKEM(int cases) {
  Shake128 source, sink;
  uint8_t seed[64], m[32], ct[MLKEMCiphertextSize];
  for (int i = 0; i < cases; ++i) {
    source.Squeeze(seed);
    source.Squeeze(m);
    source.Squeeze(ct);
    auto key = MLKEMKeyFromSeed(seed);
    if (!key) ADD_FAILURE() << key.error().Message();
    if (!key) return {};
    auto enc = MLKEMEncapsulateDeterministic(key->Encapsulation, m);
    if (!enc) ADD_FAILURE() << enc.error().Message();
    if (!enc) return {};
    auto back = MLKEMDecapsulate(*key, enc->Ciphertext);
    auto reject = MLKEMDecapsulate(*key, ct);
    if (!back || !reject) ADD_FAILURE() << "decapsulation failed in case " << i;
    if (!back || !reject) return {};
    EXPECT_EQ(HexEncode(*back), HexEncode(enc->Shared)) << "case " << i;
    sink.Absorb(key->Encapsulation);
    sink.Absorb(key->Decapsulation);
    sink.Absorb(enc->Ciphertext);
    sink.Absorb(enc->Shared);
    sink.Absorb(*reject);
  }
  uint8_t out[32];
  sink.Squeeze(out);
  return HexEncode(out);
}

std::string AccumulatedMLDSA(int cases) {
  Shake128 source, sink;
  uint8_t seed[32];
  const Bytes zero(32, 0);
  for (int i = 0; i < cases; ++i) {
    source.Squeeze(seed);
    auto key = MLDSAKeyFromSeed(seed);
    if (!key) ADD_FAILURE() << key.error().Message();
    if (!key) return {};
    sink.Absorb(key->Public);
    auto sig = MLDSASignWithRandom(*key, {}, {}, zero);
    if (!sig) ADD_FAILURE() << sig.error().Message();
    if (!sig) return {};
    sink.Absorb(*sig);
    EXPECT_TRUE(MLDSAVerify(key->Public, {}, {}, *sig)) << "case " << i;
  }
  uint8_t out[32];
  sink.Squeeze(out);
  return HexEncode(out);
}

}  // namespace ferroglyph::pq::tv
