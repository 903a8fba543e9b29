/*
 * Drives ML-KEM and ML-DSA through many reproducible cases and condenses their outputs into one
 * digest. In both functions source is a SHAKE-128 stream with nothing absorbed, so its bytes are
 * the same on each run, while sink gathers the results. A step that fails ends the run with an
 * error text in place of the digest.
 */
#include "accumulated.h"

#include <string>

#include "base/bytes.h"
#include "crypt/pq/keccak.h"
#include "crypt/pq/mldsa.h"
#include "crypt/pq/mlkem.h"

namespace ferroglyph::pq::tv {

std::string AccumulatedMLKEM(int cases) {
  Shake128 source, sink;
  uint8_t seed[64], m[32], ct[MLKEMCiphertextSize];
  for (int i = 0; i < cases; ++i) {
    // Successive squeezes continue one stream, so the order and sizes of these three draws fix the
    // inputs of later cases; changing them changes the digest.
    source.Squeeze(seed);
    source.Squeeze(m);
    source.Squeeze(ct);
    auto key = MLKEMKeyFromSeed(seed);
    if (!key) return "error: " + key.error().Message();
    auto enc = MLKEMEncapsulateDeterministic(key->Encapsulation, m);
    if (!enc) return "error: " + enc.error().Message();
    auto back = MLKEMDecapsulate(*key, enc->Ciphertext);
    // A random ciphertext still yields a key, by implicit rejection, so failure here is an error.
    auto reject = MLKEMDecapsulate(*key, ct);
    if (!back || !reject) return "error: decapsulation failed in case " + std::to_string(i);
    if (HexEncode(*back) != HexEncode(enc->Shared)) {
      return "error: decapsulated key differs in case " + std::to_string(i);
    }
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
  // All-zero randomness makes the signature repeatable.
  const Bytes zero(32, 0);
  for (int i = 0; i < cases; ++i) {
    source.Squeeze(seed);
    auto key = MLDSAKeyFromSeed(seed);
    if (!key) return "error: " + key.error().Message();
    sink.Absorb(key->Public);
    auto sig = MLDSASignWithRandom(*key, {}, {}, zero);
    if (!sig) return "error: " + sig.error().Message();
    sink.Absorb(*sig);
    if (!MLDSAVerify(key->Public, {}, {}, *sig)) {
      return "error: signature does not verify in case " + std::to_string(i);
    }
  }
  uint8_t out[32];
  sink.Squeeze(out);
  return HexEncode(out);
}

}  // namespace ferroglyph::pq::tv
