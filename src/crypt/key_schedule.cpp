/*
 * Turns a passphrase or a hybrid key exchange into the 32-byte master key of a container, and a
 * master key into the key for its stream. For a new container the header is filled in first and
 * the key derived from its values, so masterKeyFor can later reach the same key from the stored
 * header plus the passphrase or the private identity. Sealing and opening to an identity meet in
 * hybridMasterKey, which like streamKey ends in hkdfSHA512. A failed step returns its error and no
 * key.
 */
#include "crypt/key_schedule.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "crypt/argon2id.h"
#include "crypt/errors.h"
#include "crypt/pq/mlkem.h"
#include "crypt/random.h"

namespace ferroglyph::crypt {

namespace {

// Each label gives its hash or derivation a domain of its own, so equal inputs in two places still
// give unrelated outputs. The bytes are part of the key derivation: change one and containers
// already written no longer open.
constexpr std::string_view kTranscriptLabel = "ferroglyph/v1 hybrid transcript";
constexpr std::string_view kHybridMasterLabel = "ferroglyph/v1 hybrid master";
constexpr std::string_view kStreamKeyLabel = "ferroglyph/v1 stream key";

}  // namespace

// Extract condenses ikm and salt into prk, then expand chains HMAC blocks keyed by prk until
// length bytes are filled. A length of 0 skips the loop and gives an empty result.
Result<SecureBytes> hkdfSHA512(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  constexpr size_t kHash = crypto_auth_hmacsha512_BYTES;
  // The block counter is a single byte, so 255 blocks of 64 bytes, 16320 in all, is the most it
  // can number without wrapping.
  if (length > 255 * kHash) {
    return Fail(
        Errorf("HKDF-SHA-512 output of {} bytes exceeds the {} byte limit", length, 255 * kHash));
  }
  // An absent salt is a string of zeros as long as the hash.
  uint8_t zeros[kHash] = {};
  ByteView s = salt.empty() ? ByteView(zeros, kHash) : salt;
  SecureBytes prk(kHash);
  // The HMAC state is derived from key material, so it lives in a SecureBytes like the keys
  // themselves.
  SecureBytes state(sizeof(crypto_auth_hmacsha512_state));
  auto* st = reinterpret_cast<crypto_auth_hmacsha512_state*>(state.data());
  crypto_auth_hmacsha512_init(st, s.data(), s.size());
  crypto_auth_hmacsha512_update(st, ikm.data(), ikm.size());
  crypto_auth_hmacsha512_final(st, prk.data());

  SecureBytes out(length);
  SecureBytes t(kHash);
  size_t done = 0;
  for (unsigned counter = 1; done < length; ++counter) {
    crypto_auth_hmacsha512_init(st, prk.data(), prk.size());
    // Each block takes in the one before it; the first has no predecessor and starts straight from
    // info.
    if (counter > 1) crypto_auth_hmacsha512_update(st, t.data(), t.size());
    crypto_auth_hmacsha512_update(st, info.data(), info.size());
    const uint8_t c = static_cast<uint8_t>(counter);
    crypto_auth_hmacsha512_update(st, &c, 1);
    crypto_auth_hmacsha512_final(st, t.data());
    // The last block may be cut short: for 100 bytes the first pass copies 64 and the second 36.
    const size_t n = std::min(kHash, length - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  return out;
}

// Reads the costs and salt from this header, so they must be set before the call; the same
// passphrase and fields give the same key again.
Result<SecureBytes> Header::passphraseMasterKey(ByteView passphrase) const {
  SecureBytes key(kKeySize);
  Argon2idParams p;
  p.Time = argonTime;
  p.MemoryKiB = argonMemory;
  p.Lanes = argonLanes;
  if (auto st = Argon2id(passphrase, argonSalt, p, {key.data(), key.size()}); !st) {
    return Fail(st.error());
  }
  return key;
}

Result<NewHeader> newPassphraseHeader(ByteView passphrase, uint32_t chunkSize, uint32_t time,
                                      uint32_t memory, uint8_t lanes) {
  // Zero means the default, and is replaced before the limits are checked so that the header
  // records the real cost.
  if (memory == 0) memory = kDefaultArgonMemory;
  if (memory > kMaxArgonMemory) {
    return Fail(Errorf("crypt: Argon2id memory {} KiB exceeds the {} KiB ceiling", memory,
                       kMaxArgonMemory));
  }
  if (time == 0) time = kDefaultArgonTime;
  if (time > kMaxArgonTime) {
    return Fail(
        Errorf("crypt: Argon2id time {} exceeds the ceiling of {} passes", time, kMaxArgonTime));
  }
  if (lanes == 0) lanes = kDefaultArgonLanes;
  // The reader refuses less than 8 KiB per lane; never write a header it would refuse.
  const uint32_t minMemory = kMinArgonMemoryPerLane * lanes;
  if (memory < minMemory) {
    return Fail(Errorf("crypt: Argon2id memory {} KiB is below the {} KiB minimum for {} lanes",
                       memory, minMemory, unsigned{lanes}));
  }
  NewHeader n;
  Header& h = n.Header;
  h.Mode = ModePassphrase;
  h.Suite = SuiteXChaCha20Poly1305;
  h.ChunkSize = chunkSize;
  h.argonTime = time;
  h.argonMemory = memory;
  h.argonLanes = lanes;
  // The salt has to be drawn before the key is derived, since passphraseMasterKey reads it from
  // the header.
  if (auto st = fillRandom({h.noncePrefix, h.argonSalt}); !st) return Fail(st.error());
  auto key = h.passphraseMasterKey(passphrase);
  if (!key) return Fail(key.error());
  n.MasterKey = std::move(*key);
  return n;
}

// The two shared secrets, X25519 first, form the input key and a hash of the public values forms
// the salt. The key thus depends on both exchanges and on the exact recipient, ephemeral key and
// ciphertext.
Result<SecureBytes> hybridMasterKey(ByteView sx, ByteView sk, ByteView recipientBytes,
                                    ByteView ephemeralPub, ByteView kemCipher) {
  SecureBytes ikm(sx.size() + sk.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!sx.empty()) std::memcpy(ikm.data(), sx.data(), sx.size());
  if (!sk.empty()) std::memcpy(ikm.data() + sx.size(), sk.data(), sk.size());

  uint8_t transcript[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(kTranscriptLabel.data()),
                            kTranscriptLabel.size());
  // The parts are hashed back to back without lengths, so sealing and opening must pass the same
  // encodings in the same order.
  crypto_hash_sha512_update(&st, recipientBytes.data(), recipientBytes.size());
  crypto_hash_sha512_update(&st, ephemeralPub.data(), ephemeralPub.size());
  crypto_hash_sha512_update(&st, kemCipher.data(), kemCipher.size());
  crypto_hash_sha512_final(&st, transcript);

  auto key = hkdfSHA512(ikm, ByteView(transcript, sizeof transcript), AsBytes(kHybridMasterLabel),
                        kKeySize);
  if (!key) return Fail(Wrapf(key.error(), "crypt: deriving hybrid master key: {}"));
  return key;
}

// Makes a fresh ephemeral key pair for each container. Only its public half and the ML-KEM
// ciphertext go into the header; the recipient needs those two and its private keys to repeat the
// derivation.
Result<NewHeader> newHybridHeader(const PublicIdentity& recipient, uint32_t chunkSize) {
  auto eph = ecdhX25519Generate();
  if (!eph) return Fail(eph.error());
  auto sx = x25519(eph->Private, recipient.x25519);
  if (!sx) return Fail(Wrapf(sx.error(), "crypt: X25519 exchange: {}"));
  auto enc = pq::MLKEMEncapsulate(recipient.mlkem);
  if (!enc) return Fail(Wrapf(enc.error(), "crypt: ML-KEM-768 encapsulation: {}"));

  const ferroglyph::Bytes rb = recipient.Bytes();
  NewHeader n;
  Header& h = n.Header;
  h.Mode = ModeHybrid;
  h.Suite = SuiteXChaCha20Poly1305;
  h.ChunkSize = chunkSize;
  h.recipient = recipient.Fingerprint();
  h.kemCipher = enc->Ciphertext;
  h.ephemeralPub = eph->Public;
  if (auto st = fillRandom({h.noncePrefix}); !st) return Fail(st.error());
  // Uses the header's own copies of the public values, the ones openHybridHeader will read back.
  auto key = hybridMasterKey(*sx, enc->Shared, rb, h.ephemeralPub, h.kemCipher);
  if (!key) return Fail(key.error());
  n.MasterKey = std::move(*key);
  return n;
}

Result<SecureBytes> Header::openHybridHeader(const PrivateIdentity& id) const {
  // Compared in constant time over all 32 bytes.
  const Digest fp = id.Public.Fingerprint();
  // A mismatch ends here, before any private key is used.
  if (crypto_verify_32(fp.data(), recipient.data()) != 0) return Fail(ErrNotRecipient);

  // Every 32-byte string is an X25519 public key; a low-order one fails the exchange below.
  auto sx = x25519(id.x25519, ephemeralPub);
  if (!sx) return Fail(Wrapf(sx.error(), "crypt: X25519 exchange: {}"));
  // An ML-KEM ciphertext of the right size that was altered decapsulates to a different secret
  // rather than an error, so a returned key does not yet prove the header genuine.
  auto sk = pq::MLKEMDecapsulate(id.mlkem, kemCipher);
  if (!sk) {
    return Fail(Wrapf(ErrMalformedHeader, "{}: ML-KEM ciphertext: {}", sk.error().Message()));
  }
  return hybridMasterKey(*sx, *sk, id.Public.Bytes(), ephemeralPub, kemCipher);
}

// The header hash is the salt, so the header must be final before this is called: a later change
// to a hashed field would give another key.
Result<SecureBytes> Header::streamKey(ByteView masterKey) const {
  auto salt = headerHash();
  if (!salt) return Fail(salt.error());
  auto key = hkdfSHA512(masterKey, *salt, AsBytes(kStreamKeyLabel), kKeySize);
  if (!key) return Fail(Wrapf(key.error(), "crypt: deriving stream key: {}"));
  return key;
}

Result<SecureBytes> masterKeyFor(const Header& h, ByteView passphrase, const PrivateIdentity* id) {
  switch (h.Mode) {
    case ModePassphrase:
      if (passphrase.empty()) {
        return Fail(Errorf("crypt: container is passphrase sealed, no passphrase supplied"));
      }
      return h.passphraseMasterKey(passphrase);
    case ModeHybrid:
      if (id == nullptr) {
        return Fail(
            Errorf("crypt: container is sealed to an identity, no private identity supplied"));
      }
      return h.openHybridHeader(*id);
  }
  // Reached for a mode that neither case handles.
  return Fail(Wrapf(ErrUnsupportedContainer, "{}: mode {}", unsigned{h.Mode}));
}

}  // namespace ferroglyph::crypt
