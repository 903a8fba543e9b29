#include "crypt/stream.h"

#include <sodium.h>

#include <cstring>

namespace ferroglyph::crypt {

static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

void aeadSeal(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext, uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plaintext.size(), nullptr,
                                                      plaintext.data(), plaintext.size(),
                                                      ad.data(), ad.size(), nullptr,
                                                      nonce.data(), key.data());
}

bool aeadOpen(ByteView key, ByteView nonce, ByteView ad, ByteView sealed, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  const size_t n = sealed.size() - kTagSize;
  // The tag is checked before anything is written to `out`.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n,
                                                             sealed.data() + n, ad.data(),
                                                             ad.size(), nonce.data(),
                                                             key.data()) == 0;
}

namespace {

struct chunkParams {
  uint8_t nonce[kNonceSize];
  uint8_t ad[kChunkADSize];
};

chunkParams params(const streamCipher& c, uint32_t index, bool final) {
  chunkParams p;
  std::memcpy(p.nonce, c.noncePrefix.data(), kNoncePrefixSize);
  StoreBE32(p.nonce + kNoncePrefixSize, index);
  p.nonce[kNonceSize - 1] = final ? 1 : 0;
  std::memcpy(p.ad, c.headerHash.data(), c.headerHash.size());
  StoreBE32(p.ad + 32, index);
  p.ad[kChunkADSize - 1] = final ? 1 : 0;
  return p;
}

}  // namespace

void streamCipher::seal(ByteView chunk, uint32_t index, bool final, uint8_t* out) const {
  const chunkParams p = params(*this, index, final);
  aeadSeal(key, ByteView(p.nonce, kNonceSize), ByteView(p.ad, kChunkADSize), chunk, out);
}

bool streamCipher::open(ByteView sealed, uint32_t index, bool final, uint8_t* out) const {
  const chunkParams p = params(*this, index, final);
  return aeadOpen(key, ByteView(p.nonce, kNonceSize), ByteView(p.ad, kChunkADSize), sealed, out);
}

Result<streamCipher> newChunkWriter(const Header& h, ByteView masterKey) {
  auto key = h.streamKey(masterKey);
  if (!key) return Fail(key.error());
  if (!sodiumReady()) {
    return Fail(Wrapf(Errorf("the cryptographic library could not be initialised"),
                      "crypt: initialising XChaCha20-Poly1305: {}"));
  }
  if (key->size() != kKeySize) {
    return Fail(Wrapf(Errorf("key is {} bytes, expected {}", key->size(), kKeySize),
                      "crypt: initialising XChaCha20-Poly1305: {}"));
  }
  streamCipher c;
  c.key = std::move(*key);
  auto hh = h.headerHash();
  if (!hh) return Fail(hh.error());
  c.headerHash = *hh;
  c.noncePrefix = h.noncePrefix;
  return c;
}

Status SealOptions::validate() const {
  if (Passphrase.empty() && Recipient == nullptr) {
    return Fail(Errorf("crypt: seal needs either a passphrase or a recipient"));
  }
  if (!Passphrase.empty() && Recipient != nullptr) {
    return Fail(Errorf("crypt: seal takes a passphrase or a recipient, not both"));
  }
  if (ChunkSize != 0 && (ChunkSize < kMinChunkSize || ChunkSize > kMaxChunkSize)) {
    return Fail(Errorf("crypt: chunk size {} is outside [{}, {}]", ChunkSize, kMinChunkSize,
                       kMaxChunkSize));
  }
  return {};
}

Result<Bytes> Seal(ByteView plaintext, const SealOptions& opts) {
  if (auto st = opts.validate(); !st) return Fail(st.error());
  const uint32_t c = opts.ChunkSize != 0 ? opts.ChunkSize : kDefaultChunkSize;

  auto nh = opts.Recipient != nullptr
                ? newHybridHeader(*opts.Recipient, c)
                : newPassphraseHeader(opts.Passphrase, c, opts.ArgonTime, opts.ArgonMemory,
                                      opts.ArgonLanes);
  if (!nh) return Fail(nh.error());
  auto cipher = newChunkWriter(nh->Header, nh->MasterKey);
  nh->MasterKey.clear();
  if (!cipher) return Fail(cipher.error());
  auto hb = nh->Header.MarshalBinary();
  if (!hb) return Fail(hb.error());

  const uint64_t p = plaintext.size();
  const uint64_t n = p == 0 ? 1 : (p + c - 1) / c;
  if (n > (uint64_t{1} << 32)) return Fail(ErrTooManyChunks);

  // Sized once from the known lengths: header + P + 20·n.
  const size_t headerSize = hb->size();
  Bytes out = std::move(*hb);
  out.resize(headerSize + p + (4 + kTagSize) * n);
  uint8_t* w = out.data() + headerSize;
  for (uint64_t i = 0; i < n; ++i) {
    const size_t off = static_cast<size_t>(i * c);
    const size_t len = static_cast<size_t>(std::min<uint64_t>(c, p - off));
    StoreBE32(w, static_cast<uint32_t>(len + kTagSize));
    cipher->seal(plaintext.subspan(off, len), static_cast<uint32_t>(i), i == n - 1, w + 4);
    w += 4 + len + kTagSize;
  }
  return out;
}

Result<Bytes> Open(ByteView container, ByteView passphrase, const PrivateIdentity* id) {
  auto ph = ParseHeader(container);
  if (!ph) return Fail(ph.error());
  const Header& h = ph->Header;
  auto cipher = [&]() -> Result<streamCipher> {
    auto mk = masterKeyFor(h, passphrase, id);
    if (!mk) return Fail(mk.error());
    return newChunkWriter(h, *mk);
  }();
  if (!cipher) return Fail(cipher.error());

  const uint64_t c = h.ChunkSize;
  ByteView rest = container.subspan(ph->Size);
  // Plaintext is never longer than what follows the header; grow it as chunks authenticate.
  Bytes plain;
  plain.reserve(rest.size());
  // Nothing is handed back on failure, not even chunks that did authenticate.
  auto failWith = [&plain](Error e) {
    Wipe(plain);
    return Fail(std::move(e));
  };
  for (uint32_t i = 0;;) {
    if (rest.empty()) return failWith(ErrNoEndMarker);
    if (rest.size() < 4) {
      return failWith(
          Wrapf(ErrNoEndMarker, "{}: {} trailing bytes are not a chunk length", rest.size()));
    }
    const uint32_t l = LoadBE32(rest.data());
    if (l < kTagSize) {
      return failWith(Wrapf(ErrMalformedHeader, "{}: chunk {} declares {} bytes, below the {}-byte tag",
                            i, l, kTagSize));
    }
    if (l > c + kTagSize) {
      return failWith(Wrapf(ErrMalformedHeader,
                            "{}: chunk {} declares {} bytes, above the {}-byte maximum", i, l,
                            c + kTagSize));
    }
    if (l > rest.size() - 4) {
      return failWith(Wrapf(ErrNoEndMarker, "{}: chunk {} declares {} bytes, {} are present", i,
                            l, rest.size() - 4));
    }
    const ByteView sealed = rest.subspan(4, l);
    const size_t at = plain.size();
    plain.resize(at + l - kTagSize);
    bool final = false;
    if (!cipher->open(sealed, i, false, plain.data() + at)) {
      if (!cipher->open(sealed, i, true, plain.data() + at)) {
        return failWith(Wrapf(ErrAuthenticationFailed, "{}: chunk {}", i));
      }
      final = true;
    }
    rest = rest.subspan(4 + l);
    if (final) {
      if (rest.empty()) return plain;
      return failWith(Wrapf(ErrAuthenticationFailed, "{}: {} bytes follow the end-of-stream chunk",
                            rest.size()));
    }
    if (++i == 0) return failWith(ErrTooManyChunks);
  }
}

}  // namespace ferroglyph::crypt
