#include "crypt/stream.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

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
  Bytes out = std::move(*hb);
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

  // The chunks are read in two passes with the outcome of one pass in index order: first the
  // framing (length fields) up to the end or the first bad length, then the authentication of
  // every framed chunk, which may run in parallel. The first problem in index order is the one
  // reported, as a chunk-by-chunk reading would find it.
  struct chunkRef {
    size_t at;     // offset of the sealed bytes in the container
    uint32_t len;  // L
    size_t out;    // offset of its plaintext
  };
  const uint64_t c = h.ChunkSize;
  std::vector<chunkRef> chunks;
  std::optional<Error> framing;  // what ends the framing when it is not the end of the bytes
  size_t pos = ph->Size;
  size_t plainSize = 0;
  chunks.reserve((container.size() - pos) / (c + 4 + kTagSize) + 1);
  while (pos < container.size()) {
    const size_t i = chunks.size();
    const size_t left = container.size() - pos;
    if (i == (size_t{1} << 32)) {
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
      framing = Wrapf(ErrMalformedHeader, "{}: chunk {} declares {} bytes, above the {}-byte maximum",
                      i, l, c + kTagSize);
      break;
    }
    if (l > left - 4) {
      framing = Wrapf(ErrNoEndMarker, "{}: chunk {} declares {} bytes, {} are present", i, l, left - 4);
      break;
    }
    chunks.push_back({pos + 4, l, plainSize});
    plainSize += l - kTagSize;
    pos += 4 + l;
  }

  // 0 = does not authenticate, 1 = authenticates as a chunk that is not the last, 2 = as the last.
  std::vector<uint8_t> state(chunks.size(), 0);
  const streamCipher& sc = *cipher;
  auto openChunk = [&](size_t i, uint8_t* out) {
    const ByteView sealed = container.subspan(chunks[i].at, chunks[i].len);
    const uint32_t index = static_cast<uint32_t>(i);
    if (sc.open(sealed, index, false, out)) return uint8_t{1};
    if (sc.open(sealed, index, true, out)) return uint8_t{2};
    return uint8_t{0};
  };
  // A wrong passphrase or key shows on the first chunk: find out before making room for the
  // whole plaintext.
  SecureBytes first;
  if (!chunks.empty()) {
    first = SecureBytes(chunks[0].len - kTagSize);
    state[0] = openChunk(0, first.data());
    if (state[0] == 0) return Fail(Wrapf(ErrAuthenticationFailed, "{}: chunk {}", 0));
  }
  Bytes plain;
  plain.resize(plainSize);
  if (!first.empty()) std::memcpy(plain.data(), first.data(), first.size());
  first.clear();
  // Past the first chunk that fails or ends the stream nothing more is needed.
  std::atomic<size_t> stop{state.empty() || state[0] == 1 ? chunks.size() : 0};
  parallelFor(chunks.size(), plainSize, [&](size_t i) {
    if (i == 0 || i > stop.load(std::memory_order_relaxed)) return;
    state[i] = openChunk(i, plain.data() + chunks[i].out);
    if (state[i] == 1) return;
    for (size_t s = stop.load(); i < s && !stop.compare_exchange_weak(s, i);) {
    }
  });

  // Nothing is handed back on failure, not even chunks that did authenticate.
  auto failWith = [&plain](Error e) {
    Wipe(plain);
    return Fail(std::move(e));
  };
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (state[i] == 0) return failWith(Wrapf(ErrAuthenticationFailed, "{}: chunk {}", i));
    if (state[i] == 2) {
      const size_t end = chunks[i].at + chunks[i].len;
      if (end == container.size()) return plain;
      return failWith(Wrapf(ErrAuthenticationFailed, "{}: {} bytes follow the end-of-stream chunk",
                            container.size() - end));
    }
  }
  return failWith(framing ? *framing : ErrNoEndMarker);
}

}  // namespace ferroglyph::crypt
