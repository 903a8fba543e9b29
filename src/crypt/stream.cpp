#include "crypt/stream.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/io.h"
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

namespace {

Result<NewHeader> makeHeader(const SealOptions& opts) {
  if (auto st = opts.validate(); !st) return Fail(st.error());
  const uint32_t c = opts.ChunkSize != 0 ? opts.ChunkSize : kDefaultChunkSize;
  return opts.Recipient != nullptr
             ? newHybridHeader(*opts.Recipient, c)
             : newPassphraseHeader(opts.Passphrase, c, opts.ArgonTime, opts.ArgonMemory,
                                   opts.ArgonLanes);
}

struct sealSetup {
  streamCipher cipher;
  Bytes header;
  uint64_t chunks = 0;
};

Result<sealSetup> setUp(const NewHeader& nh, uint64_t p) {
  auto cipher = newChunkWriter(nh.Header, nh.MasterKey);
  if (!cipher) return Fail(cipher.error());
  auto hb = nh.Header.MarshalBinary();
  if (!hb) return Fail(hb.error());
  const uint64_t c = nh.Header.ChunkSize;
  const uint64_t n = p == 0 ? 1 : (p + c - 1) / c;
  if (n > (uint64_t{1} << 32)) return Fail(ErrTooManyChunks);
  return sealSetup{std::move(*cipher), std::move(*hb), n};
}

// Seals chunks first .. first+count-1 of a plaintext of p bytes, whose bytes from chunk `first`
// on are at `plain`, into `out` (count·(C + 20) bytes at most).
void sealChunks(const streamCipher& sc, uint64_t c, uint64_t p, uint64_t n, uint64_t first,
                size_t count, const uint8_t* plain, uint8_t* out) {
  parallelFor(count, count * c, [&](size_t k) {
    const uint64_t i = first + k;
    const uint64_t off = i * c;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(c, p - off));
    uint8_t* w = out + k * (c + 4 + kTagSize);
    StoreBE32(w, static_cast<uint32_t>(len + kTagSize));
    sc.seal(ByteView(plain + k * c, len), static_cast<uint32_t>(i), i == n - 1, w + 4);
  });
}

// Chunks handled together by the streaming forms: about 4 MiB of plaintext, at least one chunk.
size_t batchChunks(uint64_t c) {
  return static_cast<size_t>(std::max<uint64_t>(1, (uint64_t{4} << 20) / c));
}

}  // namespace

Result<Bytes> sealWith(ByteView plaintext, const NewHeader& nh) {
  const uint64_t p = plaintext.size();
  auto su = setUp(nh, p);
  if (!su) return Fail(su.error());
  const uint64_t c = nh.Header.ChunkSize;
  const uint64_t n = su->chunks;

  // Sized once from the known lengths: header + P + 20·n. Chunk i starts at
  // header + i·(C + 20); every chunk but the last is full.
  const size_t headerSize = su->header.size();
  Bytes out;
  out.reserve(headerSize + p + (4 + kTagSize) * n);
  platform::AdviseLargePages(out.data(), out.capacity());
  out.assign(su->header.begin(), su->header.end());
  out.resize(headerSize + p + (4 + kTagSize) * n);
  sealChunks(su->cipher, c, p, n, 0, static_cast<size_t>(n), plaintext.data(),
             out.data() + headerSize);
  return out;
}

Result<Bytes> Seal(ByteView plaintext, const SealOptions& opts) {
  auto nh = makeHeader(opts);
  if (!nh) return Fail(nh.error());
  return sealWith(plaintext, *nh);
}

Result<uint64_t> sealStreamWith(const ReadFn& in, uint64_t size, const NewHeader& nh,
                                const WriteFn& out) {
  auto su = setUp(nh, size);
  if (!su) return Fail(su.error());
  const uint64_t c = nh.Header.ChunkSize;
  const uint64_t n = su->chunks;
  if (auto st = out(su->header); !st) return Fail(st.error());
  uint64_t written = su->header.size();

  // Batches of chunks: read, sealed on the cores, written. While one batch is sealed and
  // written, a reader thread fills the other buffer.
  const size_t per = batchChunks(c);
  struct buffers {
    Bytes plain, sealed;
  } bufs[2];
  for (auto& b : bufs) {
    b.plain.resize(static_cast<size_t>(std::min<uint64_t>(per * c, size)));
    b.sealed.resize(static_cast<size_t>(std::min<uint64_t>(per * c, size)) + per * (4 + kTagSize));
  }
  auto readBatch = [&](uint64_t first, Bytes& plain) -> Status {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(per, n - first));
    const uint64_t want = std::min<uint64_t>(uint64_t{count} * c, size - first * c);
    auto got = ReadFull(in, std::span<uint8_t>(plain.data(), static_cast<size_t>(want)));
    if (!got) return Fail(got.error());
    if (*got != want) {
      return Fail(Errorf("crypt: the plaintext ended after {} of {} bytes", first * c + *got, size));
    }
    return {};
  };
  Status st;
  uint64_t first = 0;
  int cur = 0;
  if (size > 0) st = readBatch(0, bufs[0].plain);
  while (st && first < n) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(per, n - first));
    const uint64_t next = first + count;
    Status ahead;
    std::thread reader;
    if (next < n) {
      try {
        reader = std::thread([&] { ahead = readBatch(next, bufs[1 - cur].plain); });
      } catch (...) {
        ahead = readBatch(next, bufs[1 - cur].plain);
      }
    }
    sealChunks(su->cipher, c, size, n, first, count, bufs[cur].plain.data(),
               bufs[cur].sealed.data());
    const uint64_t plainLen = std::min<uint64_t>(uint64_t{count} * c, size - first * c);
    const size_t sealedLen = static_cast<size_t>(plainLen + count * (4 + kTagSize));
    st = out(ByteView(bufs[cur].sealed.data(), sealedLen));
    if (reader.joinable()) reader.join();
    if (st) st = ahead;
    written += sealedLen;
    first = next;
    cur = 1 - cur;
  }
  if (st) {
    // Nothing may follow the plaintext announced.
    uint8_t extra[1];
    auto more = in(extra);
    if (!more) st = Fail(more.error());
    else if (*more != 0) st = Fail(Errorf("crypt: the plaintext runs past its {} bytes", size));
  }
  for (auto& b : bufs) Wipe(b.plain);
  if (!st) return Fail(st.error());
  return written;
}

Result<uint64_t> SealStream(const ReadFn& in, uint64_t size, const SealOptions& opts,
                            const WriteFn& out) {
  auto nh = makeHeader(opts);
  if (!nh) return Fail(nh.error());
  return sealStreamWith(in, size, *nh, out);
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

Result<uint64_t> OpenStream(const ReadFn& in, ByteView passphrase, const PrivateIdentity* id,
                            const WriteFn& out) {
  // The container is read through a window that holds one batch of chunks and the start of
  // the next; a batch is framed, authenticated on the cores and handed out in index order, so
  // the first problem in index order is the one reported, as Open reports it.
  Bytes win(kHybridHeaderSize);
  size_t pos = 0, end = 0;
  bool eof = false;
  auto fill = [&](size_t need) -> Status {  // until `need` bytes from pos are there, or the end
    while (!eof && end - pos < need && end < win.size()) {
      auto r = in(std::span<uint8_t>(win.data() + end, win.size() - end));
      if (!r) return Fail(r.error());
      if (*r == 0) eof = true;
      end += *r;
    }
    return {};
  };
  if (auto st = fill(kHybridHeaderSize); !st) return Fail(st.error());
  auto ph = ParseHeader(ByteView(win.data(), end));
  if (!ph) return Fail(ph.error());
  const Header& h = ph->Header;
  auto cipher = [&]() -> Result<streamCipher> {
    auto mk = masterKeyFor(h, passphrase, id);
    if (!mk) return Fail(mk.error());
    return newChunkWriter(h, *mk);
  }();
  if (!cipher) return Fail(cipher.error());
  pos = ph->Size;

  const uint64_t c = h.ChunkSize;
  const size_t per = batchChunks(c);
  const size_t room = static_cast<size_t>((per + 1) * (c + 4 + kTagSize));
  {
    Bytes grown(room);
    std::memcpy(grown.data(), win.data() + pos, end - pos);
    end -= pos;
    pos = 0;
    win.swap(grown);
  }
  struct chunkRef {
    size_t at;     // offset of the sealed bytes in the window
    uint32_t len;  // L
    size_t out;    // offset of its plaintext in the batch
  };
  const streamCipher& sc = *cipher;
  std::vector<chunkRef> batch;
  batch.reserve(per);
  std::vector<uint8_t> state;  // 0 fails, 1 opens as a chunk that is not the last, 2 as the last
  Bytes plain(static_cast<size_t>(per * c));
  auto failWith = [&plain](Error e) {
    Wipe(plain);
    return Fail(std::move(e));
  };
  uint64_t base = 0, total = 0;
  for (;;) {
    // Start of a batch: what is left of the window moves to its front.
    if (pos > 0) {
      std::memmove(win.data(), win.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    std::optional<Error> framing;
    batch.clear();
    size_t plainSize = 0;
    while (batch.size() < per) {
      const uint64_t i = base + batch.size();
      if (auto st = fill(4); !st) return failWith(st.error());
      if (end == pos) break;  // the end of the container
      const size_t left = end - pos;
      if (i == (uint64_t{1} << 32)) {
        framing = ErrTooManyChunks;
        break;
      }
      if (left < 4) {
        framing = Wrapf(ErrNoEndMarker, "{}: {} trailing bytes are not a chunk length", left);
        break;
      }
      const uint32_t l = LoadBE32(win.data() + pos);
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
      if (auto st = fill(4 + size_t{l}); !st) return failWith(st.error());
      if (l > end - pos - 4) {
        framing = Wrapf(ErrNoEndMarker, "{}: chunk {} declares {} bytes, {} are present", i, l,
                        end - pos - 4);
        break;
      }
      batch.push_back({pos + 4, l, plainSize});
      plainSize += l - kTagSize;
      pos += 4 + size_t{l};
    }
    if (!framing && base + batch.size() == (uint64_t{1} << 32)) framing = ErrTooManyChunks;

    state.assign(batch.size(), 0);
    std::atomic<size_t> stop{batch.size()};
    parallelFor(batch.size(), plainSize, [&](size_t k) {
      if (k > stop.load(std::memory_order_relaxed)) return;
      const chunkRef& r = batch[k];
      const ByteView sealed(win.data() + r.at, r.len);
      const auto i = static_cast<uint32_t>(base + k);
      uint8_t* o = plain.data() + r.out;
      state[k] = sc.open(sealed, i, false, o) ? 1 : sc.open(sealed, i, true, o) ? 2 : 0;
      if (state[k] == 1) return;
      for (size_t s = stop.load(); k < s && !stop.compare_exchange_weak(s, k);) {
      }
    });

    for (size_t k = 0; k < batch.size(); ++k) {
      if (state[k] == 0) {
        return failWith(Wrapf(ErrAuthenticationFailed, "{}: chunk {}", base + k));
      }
      if (state[k] == 2) {
        // Everything after the last chunk is counted, however much there is.
        uint64_t extra = end - (batch[k].at + batch[k].len);
        Bytes sink(1 << 16);
        while (!eof) {
          auto r = in(sink);
          if (!r) return failWith(r.error());
          if (*r == 0) eof = true;
          extra += *r;
        }
        if (extra != 0) {
          return failWith(Wrapf(ErrAuthenticationFailed,
                                "{}: {} bytes follow the end-of-stream chunk", extra));
        }
        const size_t len = batch[k].out + batch[k].len - kTagSize;
        if (auto st = out(ByteView(plain.data(), len)); !st) return failWith(st.error());
        Wipe(plain);
        return total + len;
      }
    }
    if (framing) return failWith(*framing);
    if (batch.empty()) return failWith(ErrNoEndMarker);
    if (auto st = out(ByteView(plain.data(), plainSize)); !st) return failWith(st.error());
    total += plainSize;
    base += batch.size();
  }
}

}  // namespace ferroglyph::crypt
