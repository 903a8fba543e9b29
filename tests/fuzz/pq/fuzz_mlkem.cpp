// ML-KEM-768 on outside bytes: the encapsulation-key check and encapsulation, decapsulation of
// arbitrary ciphertexts with a fixed key, and expanded decapsulation keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypt/pq/mlkem.h"

using namespace ferroglyph;
using namespace ferroglyph::pq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MLKEMPrivateKey key = [] {
    uint8_t seed[MLKEMSeedSize] = {1, 2, 3};
    return *MLKEMKeyFromSeed(seed);
  }();
  const std::span<const uint8_t> in(data, size);

  // As a ciphertext: only its length may make decapsulation fail.
  auto k = MLKEMDecapsulate(key, in);
  if (k.has_value() != (size == MLKEMCiphertextSize)) abort();
  if (k && k->size() != MLKEMSharedKeySize) abort();

  // As an encapsulation key (padded from the key above when short, so most inputs get past
  // the length check): a key that passes the check must encapsulate.
  Bytes ek = key.Encapsulation;
  for (size_t i = 0; i < size && i < ek.size(); ++i) ek[i] ^= data[i];
  const bool ok = MLKEMCheckEncapsulationKey(ek).has_value();
  const uint8_t m[MLKEMMessageSize] = {};
  auto e = MLKEMEncapsulateDeterministic(ek, m);
  if (e.has_value() != ok) abort();
  if (e && e->Ciphertext.size() != MLKEMCiphertextSize) abort();

  // As an expanded decapsulation key followed by a ciphertext.
  if (size >= MLKEMDecapsKeySize) {
    (void)MLKEMDecapsulateExpanded(in.first(MLKEMDecapsKeySize), in.subspan(MLKEMDecapsKeySize));
  }
  return 0;
}
