#include "crypt/sign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace ferroglyph::crypt {

static_assert(kEd25519SignatureSize + pq::MLDSASignatureSize == kSignatureSize);

namespace {

// label ‖ signer's public encoding ‖ recipient fingerprint ‖ payload
Bytes signedMessage(ByteView payload, const PublicIdentity& signer, const Digest& fingerprint) {
  const Bytes pub = signer.Bytes();
  Bytes m(kSignatureLabel.size() + pub.size() + fingerprint.size() + payload.size());
  uint8_t* w = m.data();
  auto put = [&w](const void* p, size_t n) {
    if (n != 0) std::memcpy(w, p, n);
    w += n;
  };
  put(kSignatureLabel.data(), kSignatureLabel.size());
  put(pub.data(), pub.size());
  put(fingerprint.data(), fingerprint.size());
  put(payload.data(), payload.size());
  return m;
}

}  // namespace

std::array<uint8_t, 64> ed25519Sign(ByteView expandedKey, ByteView message) {
  std::array<uint8_t, 64> sig{};
  if (expandedKey.size() == crypto_sign_SECRETKEYBYTES) {
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(),
                         expandedKey.data());
  }
  return sig;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     publicKey.data()) == 0;
}

Result<Bytes> Sign(ByteView payload, const PrivateIdentity* signer, const Digest& fingerprint) {
  if (signer == nullptr) return Fail(Errorf("crypt: signing needs a private identity"));
  if (signer->ed25519.size() != crypto_sign_SECRETKEYBYTES || !sodiumReady()) {
    return Fail(Errorf("crypt: the identity has no usable Ed25519 key"));
  }
  const Bytes m = signedMessage(payload, signer->Public, fingerprint);
  const auto ed = ed25519Sign(signer->ed25519, m);
  auto dsa = pq::MLDSASign(signer->mldsa, m, AsBytes(kSignatureLabel));
  if (!dsa) return Fail(Wrapf(dsa.error(), "crypt: ML-DSA signing: {}"));
  Bytes sig(ed.begin(), ed.end());
  sig.resize(ed.size() + dsa->size());
  std::copy(dsa->begin(), dsa->end(), sig.begin() + ed.size());
  return sig;
}

Status Verify(ByteView payload, const PublicIdentity& signer, const Digest& fingerprint,
              ByteView signature) {
  if (signature.size() != kSignatureSize) {
    return Fail(Wrapf(ErrBadSignature, "{}: signature block is {} bytes, expected {}",
                      signature.size(), kSignatureSize));
  }
  const Bytes m = signedMessage(payload, signer, fingerprint);
  sodiumReady();
  if (!ed25519Verify(signer.ed25519, m, signature.first(kEd25519SignatureSize))) {
    return Fail(Wrapf(ErrBadSignature, "{}: Ed25519 half"));
  }
  if (!pq::MLDSAVerify(signer.mldsa, m, AsBytes(kSignatureLabel),
                       signature.subspan(kEd25519SignatureSize))) {
    return Fail(Wrapf(ErrBadSignature, "{}: ML-DSA half"));
  }
  return {};
}

}  // namespace ferroglyph::crypt
