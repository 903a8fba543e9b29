#include "crypt/stream.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/memory.h"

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

namespace {

// Runs body(i) for every i in [0, count), spread over the machine's cores when the work is
// large enough to pay for the threads. Indices are taken in increasing order, in batches.
template <class F>
void parallelFor(size_t count, size_t bytes, F body) {
  constexpr size_t kBatch = 8;
  constexpr size_t kMinBytes = size_t{1} << 20;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t b; (b = next.fetch_add(kBatch)) < count;) {
      const size_t e = std::min(count, b + kBatch);
      for (size_t i = b; i < e; ++i) body(i);
    }
  };
  size_t threads = 1;
  if (bytes >= kMinBytes && count >= 2 * kBatch) {
    threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8,
                                (count + kBatch - 1) / kBatch});
  }
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break;  // fewer helpers; the calling thread does the rest
    }
  }
  work();
  for (auto& t : pool) t.join();
}

}  // namespace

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

  // Sized once from the known lengths: header + P + 20·n. Chunk i starts at
  // header + i·(C + 20); every chunk but the last is full.
  const size_t headerSize = hb->size();
  Bytes out;
  out.reserve(headerSize + p + (4 + kTagSize) * n);
  platform::AdviseLargePages(out.data(), out.capacity());
  out.assign(hb->begin(), hb->end());
  out.resize(headerSize + p + (4 + kTagSize) * n);
  uint8_t* base = out.data() + headerSize;
  const streamCipher& sc = *cipher;
  parallelFor(static_cast<size_t>(n), plaintext.size(), [&](size_t i) {
    const size_t off = i * c;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(c, p - off));
    uint8_t* w = base + i * (size_t{c} + 4 + kTagSize);
    StoreBE32(w, static_cast<uint32_t>(len + kTagSize));
    sc.seal(plaintext.subspan(off, len), static_cast<uint32_t>(i), i == n - 1, w + 4);
  });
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

  // Chunks are read in batches. For each batch the framing (length fields) is read first, up
  // to the batch's size, the end of the bytes or the first bad length; then the framed chunks
  // are authenticated, on several threads when there is enough work; then the outcomes are
  // taken in index order. The first problem in index order is the one reported, as a
  // chunk-by-chunk reading would find it.
  struct chunkRef {
    size_t at;     // offset of the sealed bytes in the container
    uint32_t len;  // L
    size_t out;    // offset of its plaintext
  };
  constexpr size_t kBatchChunks = 1024;
  const uint64_t c = h.ChunkSize;
  const streamCipher& sc = *cipher;
  std::vector<chunkRef> batch;
  batch.reserve(kBatchChunks);
  // 0 = does not authenticate, 1 = authenticates as a chunk that is not the last, 2 = as the last.
  std::vector<uint8_t> state;
  state.reserve(kBatchChunks);
  auto openChunk = [&](uint64_t index, const chunkRef& r, uint8_t* out) {
    const ByteView sealed = container.subspan(r.at, r.len);
    const uint32_t i = static_cast<uint32_t>(index);
    if (sc.open(sealed, i, false, out)) return uint8_t{1};
    if (sc.open(sealed, i, true, out)) return uint8_t{2};
    return uint8_t{0};
  };

  // Plaintext is never longer than what follows the header: room is reserved once and used as
  // chunks are read. Nothing is handed back on failure, not even chunks that did authenticate.
  Bytes plain;
  plain.reserve(container.size() - ph->Size);
  platform::AdviseLargePages(plain.data(), plain.capacity());
  auto failWith = [&plain](Error e) {
    Wipe(plain);
    return Fail(std::move(e));
  };
  size_t pos = ph->Size;
  uint64_t base = 0;  // index of the batch's first chunk
  for (;;) {
    std::optional<Error> framing;  // what ends the framing when it is not the end of the bytes
    batch.clear();
    size_t plainSize = plain.size();
    while (pos < container.size() && batch.size() < kBatchChunks) {
      const uint64_t i = base + batch.size();
      const size_t left = container.size() - pos;
      if (i == (uint64_t{1} << 32)) {
        framing = ErrTooManyChunks;
        break;
      }
      if (left < 4) {
        framing = Wrapf(ErrNoEndMarker, "{}: {} trailing bytes are not a chunk length", left);
        break;
      }
      const uint32_t l = LoadBE32(container.data() + pos);
      if (l < kTagSize) {
        framing = Wrapf(ErrMalformedHeader, "{}: chunk {} declares {} bytes, below the {}-byte tag",
                        i, l, kTagSize);
        break;
      }
      if (l > c + kTagSize) {
        framing = Wrapf(ErrMalformedHeader,
                        "{}: chunk {} declares {} bytes, above the {}-byte maximum", i, l,
                        c + kTagSize);
        break;
      }
      if (l > left - 4) {
        framing = Wrapf(ErrNoEndMarker, "{}: chunk {} declares {} bytes, {} are present", i, l,
                        left - 4);
        break;
      }
      batch.push_back({pos + 4, l, plainSize});
      plainSize += l - kTagSize;
      pos += 4 + l;
    }
    if (!framing && base + batch.size() == (uint64_t{1} << 32)) {
      framing = ErrTooManyChunks;  // the index would wrap before a final chunk could follow
    }

    state.assign(batch.size(), 0);
    if (!batch.empty()) {
      // A wrong passphrase or key shows on the very first chunk: find out before making room
      // for the batch's plaintext.
      SecureBytes first(batch[0].len - kTagSize);
      state[0] = openChunk(base, batch[0], first.data());
      if (state[0] == 0) return failWith(Wrapf(ErrAuthenticationFailed, "{}: chunk {}", base));
      plain.resize(plainSize);
      if (!first.empty()) std::memcpy(plain.data() + batch[0].out, first.data(), first.size());
    }
    // Past the first chunk that fails or ends the stream nothing more is needed.
    std::atomic<size_t> stop{state.empty() || state[0] == 1 ? batch.size() : 0};
    parallelFor(batch.size(), plainSize - (batch.empty() ? plainSize : batch[0].out),
                [&](size_t k) {
                  if (k == 0 || k > stop.load(std::memory_order_relaxed)) return;
                  state[k] = openChunk(base + k, batch[k], plain.data() + batch[k].out);
                  if (state[k] == 1) return;
                  for (size_t s = stop.load(); k < s && !stop.compare_exchange_weak(s, k);) {
                  }
                });

    for (size_t k = 0; k < batch.size(); ++k) {
      if (state[k] == 0) {
        return failWith(Wrapf(ErrAuthenticationFailed, "{}: chunk {}", base + k));
      }
      if (state[k] == 2) {
        const size_t end = batch[k].at + batch[k].len;
        if (end == container.size()) return plain;
        return failWith(Wrapf(ErrAuthenticationFailed,
                              "{}: {} bytes follow the end-of-stream chunk", container.size() - end));
      }
    }
    if (framing) return failWith(*framing);
    if (pos == container.size()) return failWith(ErrNoEndMarker);
    base += batch.size();
  }
}

}  // namespace ferroglyph::crypt
