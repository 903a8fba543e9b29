/*
 * Builds public and private identities, each a set of X25519, ML-KEM, Ed25519 and ML-DSA keys, and
 * converts them to and from bytes and prefixed base64 text. Incoming text passes through
 * decodeToken, and the decoded length must match exactly before parts are cut out by offset. A
 * private identity is stored as an X25519 key and three seeds. ParsePrivateIdentity and
 * GenerateIdentity both set those first and then call finish, which derives the signing keys and
 * fills the Public half.
 */
#include "crypt/identity.h"

#include <sodium.h>

#include <cstring>

#include "base/format.h"
#include "crypt/errors.h"
#include "crypt/random.h"

namespace ferroglyph::crypt {

namespace {

constexpr size_t kX25519Size = 32;
constexpr size_t kEd25519PublicSize = 32;

// Offsets into the public encoding, in the order PublicIdentity::Bytes() appends the parts: the
// 1184-byte ML-KEM key gives 32 + 1184 = 1216, and the Ed25519 key 1216 + 32 = 1248. The assertion
// stops the build if the parts no longer add up to the total.
constexpr size_t kOffMLKEM = 32;
constexpr size_t kOffEd25519 = kOffMLKEM + pq::MLKEMEncapsKeySize;      // 1216
constexpr size_t kOffMLDSA = kOffEd25519 + kEd25519PublicSize;          // 1248
static_assert(kOffMLDSA + pq::MLDSAPublicKeySize == kPublicIdentitySize);

// Generates an X25519 key pair from the system random source.
Result<X25519KeyPair> generateX25519() {
  X25519KeyPair kp;
  kp.Private = SecureBytes(kX25519Size);
  // The random bytes are kept as drawn; libsodium clamps its own copy of the scalar on each use,
  // so the stored key needs no adjusting.
  if (auto st = fillRandom({kp.Private.span()}); !st) return Fail(st.error());
  auto pub = x25519PublicKey(kp.Private);
  if (!pub) return Fail(pub.error());
  kp.Public = *pub;
  return kp;
}

}  // namespace

std::string base64Encode(ByteView b) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts a terminating NUL, which libsodium writes: 32 bytes give 43
  // characters and a buffer of 44, cut back to 43 below. Empty input gives a buffer of 1 and an
  // empty result.
  std::string out(sodium_base64_ENCODED_LEN(b.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), kVariant);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

// The same encoding as base64Encode, but written straight into a SecureString so that the text is
// never held in a plain string on the way.
SecureString base64EncodeSecret(ByteView b) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  SecureString out(std::string(sodium_base64_ENCODED_LEN(b.size(), kVariant), '\0'));
  sodium_bin2base64(out.mut().data(), out.size(), b.data(), b.size(), kVariant);
  out.mut().resize(out.size() - 1);
  return out;
}

// Strips surrounding space, requires the prefix and decodes the rest as unpadded URL-safe base64.
// Line breaks inside the text are skipped, so a wrapped token decodes like an unwrapped one. The
// length of the result is left for the caller to check.
Result<SecureBytes> decodeToken(std::string_view text, std::string_view prefix) {
  text = TrimSpace(text);
  if (!text.starts_with(prefix)) {
    return Fail(Wrapf(ErrMalformedIdentity, "{}: expected the {} prefix", Quote(prefix)));
  }
  const std::string_view b64 = text.substr(prefix.size());
  // Reported positions count from the first character after the prefix, not from the start of the
  // text.
  auto bad = [](size_t at) {
    return Fail(Wrapf(ErrMalformedIdentity, "{}: base64: {}",
                      fmt::format("illegal base64 data at input byte {}", at)));
  };
  // The decoder skips the characters of its ignore list by looking them up in a C string,
  // which would also skip NUL: refuse NUL here.
  if (const size_t nul = b64.find('\0'); nul != std::string_view::npos) return bad(nul);
  // Room for the whole groups plus one partial group: 43 characters give 43 / 4 * 3 + 3 = 33
  // bytes, enough for the 32 they decode to. The resize below drops the excess.
  SecureBytes out(b64.size() / 4 * 3 + 3);
  size_t n = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium can return 0 with text still unread, so the return
  // code alone does not prove that all the input was decoded.
  const int rc = sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), "\r\n", &n,
                                   &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The decoder stops at the first character outside the alphabet; a bad final group (a lone
  // character, or bits left over) fails without stopping early.
  if (end != nullptr && end != b64.data() + b64.size()) {
    return bad(static_cast<size_t>(end - b64.data()));
  }
  if (rc != 0) return bad(b64.size());
  out.resize(n);
  return out;
}

// ---- X25519 --------------------------------------------------------------------------------

Result<std::array<uint8_t, 32>> x25519PublicKey(ByteView priv) {
  if (priv.size() != kX25519Size) {
    return Fail(Errorf("X25519 private key is {} bytes, expected {}", priv.size(), kX25519Size));
  }
  std::array<uint8_t, 32> pub;
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) {
    return Fail(Errorf("X25519 private key is unusable"));
  }
  return pub;
}

Result<SecureBytes> x25519(ByteView priv, ByteView peer) {
  if (priv.size() != kX25519Size || peer.size() != kX25519Size) {
    return Fail(Errorf("X25519 keys must be {} bytes", kX25519Size));
  }
  SecureBytes shared(kX25519Size);
  // libsodium returns non-zero when the result is all zeros, as it is for a low-order peer point.
  // Such a secret would not depend on the private key at all, so it is refused rather than
  // returned.
  if (crypto_scalarmult(shared.data(), priv.data(), peer.data()) != 0) {
    return Fail(Errorf("low-order public key gives an all-zero shared secret"));
  }
  return shared;
}

Result<X25519KeyPair> ecdhX25519Generate() {
  auto kp = generateX25519();
  if (!kp) return Fail(Wrapf(kp.error(), "crypt: generating ephemeral X25519 key: {}"));
  return kp;
}

// ---- Public identity -----------------------------------------------------------------------

ferroglyph::Bytes PublicIdentity::Bytes() const {
  ferroglyph::Bytes b;
  b.reserve(kPublicIdentitySize);
  b.insert(b.end(), x25519.begin(), x25519.end());
  b.insert(b.end(), mlkem.begin(), mlkem.end());
  b.insert(b.end(), ed25519.begin(), ed25519.end());
  b.insert(b.end(), mldsa.begin(), mldsa.end());
  return b;
}

// SHA-256 over the full encoding, so a change in any of the four keys, or in their order in
// Bytes(), gives a different fingerprint.
std::array<uint8_t, 32> PublicIdentity::Fingerprint() const {
  const ferroglyph::Bytes b = Bytes();
  std::array<uint8_t, 32> d;
  crypto_hash_sha256(d.data(), b.data(), b.size());
  return d;
}

std::string PublicIdentity::String() const {
  return std::string(kPublicPrefix) + base64Encode(Bytes());
}

std::string PublicIdentity::Short() const {
  const auto fp = Fingerprint();
  // Eight bytes are sixteen hex digits, shown in four groups: a fingerprint starting 01 23 45 67
  // 89 01 23 45 becomes 0123-4567-8901-2345.
  const std::string h = HexEncode(ByteView(fp.data(), 8));
  return fmt::format("{}-{}-{}-{}", h.substr(0, 4), h.substr(4, 4), h.substr(8, 4),
                     h.substr(12, 4));
}

Result<PublicIdentity> publicIdentityFromBytes(ByteView b) {
  // An exact match rules out both truncation and trailing bytes, and keeps the fixed offsets below
  // inside b.
  if (b.size() != kPublicIdentitySize) {
    return Fail(Wrapf(ErrMalformedIdentity, "{}: public identity is {} bytes, expected {}",
                      b.size(), kPublicIdentitySize));
  }
  PublicIdentity id;
  // Every 32-byte string is an X25519 public key.
  std::memcpy(id.x25519.data(), b.data(), kX25519Size);
  const ByteView ek = b.subspan(kOffMLKEM, pq::MLKEMEncapsKeySize);
  if (auto st = pq::MLKEMCheckEncapsulationKey(ek); !st) {
    return Fail(Wrapf(ErrMalformedIdentity, "{}: ML-KEM component: {}", st.error().Message()));
  }
  id.mlkem.assign(ek.begin(), ek.end());
  std::memcpy(id.ed25519.data(), b.data() + kOffEd25519, kEd25519PublicSize);
  const ByteView pk = b.subspan(kOffMLDSA, pq::MLDSAPublicKeySize);
  if (auto st = pq::MLDSACheckPublicKey(pk); !st) {
    return Fail(Wrapf(ErrMalformedIdentity, "{}: ML-DSA component: {}", st.error().Message()));
  }
  id.mldsa.assign(pk.begin(), pk.end());
  return id;
}

Result<PublicIdentity> ParsePublicIdentity(std::string_view text) {
  auto b = decodeToken(text, kPublicPrefix);
  if (!b) return Fail(b.error());
  return publicIdentityFromBytes(*b);
}

// ---- Private identity ----------------------------------------------------------------------

Status PrivateIdentity::finish(ByteView x25519Public, ByteView encapsulationKey) {
  // Expects ed25519Seed and mldsaSeed to be set already, and the caller to have filled x25519 and
  // mlkem. Public is written only after the steps that can fail; on an error ed25519 may already
  // be replaced, and both callers then drop the identity.
  if (ed25519Seed.size() != crypto_sign_SEEDBYTES) {
    return Fail(Errorf("crypt: Ed25519 seed is {} bytes, expected {}", ed25519Seed.size(),
                       crypto_sign_SEEDBYTES));
  }
  if (x25519Public.size() != kX25519Size) {
    return Fail(Errorf("crypt: X25519 public key is {} bytes, expected {}", x25519Public.size(),
                       kX25519Size));
  }
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> edPub;
  ed25519 = SecureBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(edPub.data(), ed25519.data(), ed25519Seed.data());
  auto dsa = pq::MLDSAKeyFromSeed(mldsaSeed);
  if (!dsa) return Fail(Wrapf(dsa.error(), "crypt: deriving the ML-DSA-65 key: {}"));
  mldsa = std::move(*dsa);

  std::memcpy(Public.x25519.data(), x25519Public.data(), kX25519Size);
  Public.mlkem.assign(encapsulationKey.begin(), encapsulationKey.end());
  Public.ed25519 = edPub;
  Public.mldsa = mldsa.Public;
  return {};
}

SecureBytes PrivateIdentity::Bytes() const {
  SecureBytes b(kPrivateIdentitySize);
  uint8_t* p = b.data();
  // Copies a part only when it has the expected size, but moves on by n either way, so the later
  // parts keep their offsets.
  auto put = [&p](const SecureBytes& s, size_t n) {
    if (s.size() == n) std::memcpy(p, s.data(), n);
    p += n;
  };
  put(x25519, kX25519Size);
  put(mlkem.Seed, pq::MLKEMSeedSize);
  put(ed25519Seed, 32);
  put(mldsaSeed, 32);
  return b;
}

SecureString PrivateIdentity::String() const {
  SecureString b64 = base64EncodeSecret(Bytes());
  SecureString out{std::string(kSecretPrefix)};
  // At this point out holds only the prefix, so a buffer given up by the reserve contains nothing
  // secret.
  out.mut().reserve(kSecretPrefix.size() + b64.size());  // one allocation, nothing left behind
  out.mut() += b64.str();
  return out;
}

Result<PrivateIdentity> ParsePrivateIdentity(std::string_view text) {
  auto decoded = decodeToken(text, kSecretPrefix);
  if (!decoded) return Fail(decoded.error());
  const SecureBytes& b = *decoded;
  if (b.size() != kPrivateIdentitySize) {
    return Fail(Wrapf(ErrMalformedIdentity, "{}: private identity is {} bytes, expected {}",
                      b.size(), kPrivateIdentitySize));
  }
  // Offsets follow PrivateIdentity::Bytes(): X25519 key at 0, ML-KEM seed at 32, Ed25519 seed at
  // 96, ML-DSA seed at 128. The public keys are not in the text; they are derived again from these
  // parts.
  PrivateIdentity id;
  id.x25519 = SecureBytes(b.data(), kX25519Size);
  auto pub = x25519PublicKey(id.x25519);
  if (!pub) {
    return Fail(Wrapf(ErrMalformedIdentity, "{}: X25519 component: {}", pub.error().Message()));
  }
  auto kem = pq::MLKEMKeyFromSeed(ByteView(b.data() + 32, pq::MLKEMSeedSize));
  if (!kem) {
    return Fail(Wrapf(ErrMalformedIdentity, "{}: ML-KEM component: {}", kem.error().Message()));
  }
  id.mlkem = std::move(*kem);
  id.ed25519Seed = SecureBytes(b.data() + 96, 32);
  id.mldsaSeed = SecureBytes(b.data() + 128, 32);
  const ferroglyph::Bytes ek = id.mlkem.Encapsulation;
  if (auto st = id.finish(*pub, ek); !st) return Fail(st.error());
  return id;
}

Result<PrivateIdentity> GenerateIdentity() {
  auto x = generateX25519();
  if (!x) return Fail(Wrapf(x.error(), "crypt: generating X25519 key: {}"));
  // The key is derived from a seed drawn here because Bytes() stores the seed, and
  // ParsePrivateIdentity must reach the same key from it.
  SecureBytes seed(pq::MLKEMSeedSize);
  if (auto st = fillRandom({seed.span()}); !st) {
    return Fail(Wrapf(st.error(), "crypt: generating ML-KEM-768 key: {}"));
  }
  auto kem = pq::MLKEMKeyFromSeed(seed);
  if (!kem) return Fail(Wrapf(kem.error(), "crypt: generating ML-KEM-768 key: {}"));

  PrivateIdentity id;
  id.x25519 = std::move(x->Private);
  id.mlkem = std::move(*kem);
  id.ed25519Seed = SecureBytes(32);
  id.mldsaSeed = SecureBytes(32);
  // Both seeds have to be filled before finish, which derives the two signing keys from them.
  if (auto st = fillRandom({id.ed25519Seed.span(), id.mldsaSeed.span()}); !st) {
    return Fail(st.error());
  }
  const ferroglyph::Bytes ek = id.mlkem.Encapsulation;
  if (auto st = id.finish(x->Public, ek); !st) return Fail(st.error());
  return id;
}

}  // namespace ferroglyph::crypt
