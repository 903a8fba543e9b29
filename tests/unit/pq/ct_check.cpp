// Constant-time check, run under valgrind's memcheck: secret inputs (seeds, the message m,
// signing randomness) are marked undefined, so that memcheck reports every branch and every
// memory address that depends on them. Outputs that are public by nature (keys' public halves,
// ciphertexts) are marked defined before they are used as inputs; the library itself marks the
// values meant to become known (rejection-sampling decisions, the finished signature).
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypt/pq/mldsa.h"
#include "crypt/pq/mlkem.h"

using namespace ferroglyph;
using namespace ferroglyph::pq;

namespace {

template <class T>
void secret(T* p, size_t n) {
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
template <class T>
void known(T* p, size_t n) {
  VALGRIND_MAKE_MEM_DEFINED(p, n);
}

}  // namespace

int main() {
  for (int round = 0; round < 3; ++round) {
    uint8_t seed[MLKEMSeedSize], m[MLKEMMessageSize], xi[MLDSASeedSize], rnd[32];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<uint8_t>(i * 13 + round);
    for (size_t i = 0; i < sizeof m; ++i) m[i] = static_cast<uint8_t>(i * 7 + round);
    for (size_t i = 0; i < sizeof xi; ++i) xi[i] = static_cast<uint8_t>(i * 5 + round);
    for (size_t i = 0; i < sizeof rnd; ++i) rnd[i] = static_cast<uint8_t>(i * 3 + round);
    secret(seed, sizeof seed);
    secret(m, sizeof m);
    secret(xi, sizeof xi);
    secret(rnd, sizeof rnd);

    auto kem = MLKEMKeyFromSeed(seed);
    if (!kem) return 2;
    known(kem->Encapsulation.data(), kem->Encapsulation.size());
    auto enc = MLKEMEncapsulateDeterministic(kem->Encapsulation, m);
    if (!enc) return 2;
    known(enc->Ciphertext.data(), enc->Ciphertext.size());
    auto k1 = MLKEMDecapsulate(*kem, enc->Ciphertext);
    Bytes bad = enc->Ciphertext;
    bad[100] ^= 1;
    auto k2 = MLKEMDecapsulate(*kem, bad);  // the implicit-rejection path
    if (!k1 || !k2) return 2;
    known(k1->data(), k1->size());
    known(enc->Shared.data(), enc->Shared.size());
    if (std::memcmp(k1->data(), enc->Shared.data(), k1->size()) != 0) return 3;

    auto dsa = MLDSAKeyFromSeed(xi);
    if (!dsa) return 2;
    known(dsa->Public.data(), dsa->Public.size());
    const uint8_t msg[] = {'m', 's', 'g'};
    const uint8_t ctx[] = {'c'};
    auto sig = MLDSASignWithRandom(*dsa, msg, ctx, rnd);
    if (!sig) return 2;
    if (!MLDSAVerify(dsa->Public, msg, ctx, *sig)) return 3;
    // The same key without its signing state: signing derives it from the expanded key.
    MLDSAPrivateKey bare = *dsa;
    bare.Signing.reset();
    auto again = MLDSASignWithRandom(bare, msg, ctx, rnd);
    if (!again) return 2;
    if (*again != *sig) return 3;
  }
  std::puts("pq constant-time check: no secret-dependent branch or address");
  return 0;
}
