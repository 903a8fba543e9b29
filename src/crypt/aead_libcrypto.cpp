#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstring>

#include "crypt/aead_kernels.h"

namespace ferroglyph::crypt::detail {

namespace {

constexpr size_t kTag = 16;
// Beyond this the lengths would not fit OpenSSL's int; such messages go the portable way.
constexpr size_t kLargest = INT_MAX / 2;

// One cipher context per thread, kept between messages: making one costs more than sealing a
// small chunk. Freed (and its key cleared) when the thread ends or by AeadForgetLibcrypto.
struct ThreadContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool ready = false;  // holds the cipher
  ~ThreadContext() { EVP_CIPHER_CTX_free(ctx); }
};

thread_local ThreadContext current;

// Whether libcrypto set its default library context up. It does that once per process and, when
// an allocation fails on the way, goes on to use the context half made (a lock that is null)
// instead of failing the calls that need it: the portable code then seals and opens.
bool libraryReady() {
  static const bool ready = OSSL_LIB_CTX_get0_global_default() != nullptr;
  return ready;
}

EVP_CIPHER_CTX* context() {
  if (!libraryReady()) return nullptr;
  if (current.ctx == nullptr) current.ctx = EVP_CIPHER_CTX_new();
  if (current.ctx != nullptr && !current.ready) {
    current.ready = EVP_CipherInit_ex(current.ctx, EVP_chacha20_poly1305(), nullptr, nullptr,
                                      nullptr, 1) == 1;
  }
  return current.ready ? current.ctx : nullptr;
}

// Sets the context up for one message: the HChaCha20 subkey and the 12-byte nonce.
bool start(EVP_CIPHER_CTX* ctx, ByteView key, ByteView nonce, ByteView ad, int enc) {
  uint8_t sub[32];
  uint8_t iv[12] = {0, 0, 0, 0};
  crypto_core_hchacha20(sub, nonce.data(), key.data(), nullptr);
  std::memcpy(iv + 4, nonce.data() + 16, 8);
  int len = 0;
  const bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, sub, iv, enc) == 1 &&
                  (ad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, ad.data(),
                                                  static_cast<int>(ad.size())) == 1);
  sodium_memzero(sub, sizeof sub);
  return ok;
}

}  // namespace

void AeadSealLibcrypto(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext,
                       uint8_t* out) {
  EVP_CIPHER_CTX* ctx = context();
  const size_t n = plaintext.size();
  int len = 0;
  if (ctx == nullptr || n > kLargest || ad.size() > kLargest || !start(ctx, key, nonce, ad, 1) ||
      (n != 0 && EVP_CipherUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(n)) != 1) ||
      EVP_CipherFinal_ex(ctx, out + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, out + n) != 1) {
    AeadSealPortable(key, nonce, ad, plaintext, out);
  }
}

bool AeadOpenLibcrypto(ByteView key, ByteView nonce, ByteView ad, ByteView sealed, uint8_t* out) {
  if (sealed.size() < kTag) return false;
  const size_t n = sealed.size() - kTag;
  EVP_CIPHER_CTX* ctx = context();
  int len = 0;
  uint8_t tag[kTag];
  std::memcpy(tag, sealed.data() + n, kTag);
  if (ctx == nullptr || n > kLargest || ad.size() > kLargest || !start(ctx, key, nonce, ad, 0) ||
      (n != 0 && EVP_CipherUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1) {
    // The library could not take the message: libsodium decides.
    if (AeadOpenPortable(key, nonce, ad, sealed, out)) return true;
    sodium_memzero(out, n);
    return false;
  }
  if (EVP_CipherFinal_ex(ctx, out + n, &len) == 1) return true;
  sodium_memzero(out, n);
  return false;
}

void AeadForgetLibcrypto() {
  if (current.ctx != nullptr) EVP_CIPHER_CTX_reset(current.ctx);
  current.ready = false;
}

}  // namespace ferroglyph::crypt::detail
