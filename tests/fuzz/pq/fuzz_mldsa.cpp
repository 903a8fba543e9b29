// ML-DSA-65 verification of arbitrary signatures, contexts and messages (under a real public
// key and under outside bytes as the key), and expanded private keys from outside bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypt/pq/mldsa.h"

using namespace ferroglyph;
using namespace ferroglyph::pq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MLDSAPrivateKey key = [] {
    uint8_t seed[MLDSASeedSize] = {9};
    return *MLDSAKeyFromSeed(seed);
  }();
  const std::span<const uint8_t> in(data, size);
  if (size < 2) return 0;
  const size_t ctxLen = data[0];
  const auto rest = in.subspan(1);
  const auto ctx = rest.first(std::min(ctxLen, rest.size()));
  const auto after = rest.subspan(ctx.size());

  // The input as a signature (padded with a real one's bytes) over a fixed message.
  static const Bytes msg = {'m'};
  static const Bytes good = *MLDSASignWithRandom(key, msg, {}, Bytes(32, 0));
  Bytes sig = good;
  for (size_t i = 0; i < after.size() && i < sig.size(); ++i) sig[i] ^= after[i];
  const bool verified = MLDSAVerify(key.Public, msg, ctx, sig);
  if (verified && after.empty() && !ctx.empty()) abort();  // the real signature has no context

  // The input as a public key and signature.
  if (size >= MLDSAPublicKeySize + MLDSASignatureSize) {
    (void)MLDSAVerify(in.first(MLDSAPublicKeySize), {}, {},
                      in.subspan(MLDSAPublicKeySize, MLDSASignatureSize));
  }
  // The input as an expanded private key: if it is accepted, it must sign verifiably.
  if (size >= MLDSAExpandedKeySize) {
    auto k = MLDSAKeyFromExpanded(in.first(MLDSAExpandedKeySize));
    if (k) {
      auto s = MLDSASignWithRandom(*k, msg, {}, Bytes(32, 0));
      if (!s || !MLDSAVerify(k->Public, msg, {}, *s)) abort();
    }
  }
  return 0;
}
