#include "crypt/stream.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/parallel.h"
#include "crypt/aead_kernels.h"
#include "crypt/errors.h"
#include "crypt/random.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace ferroglyph::crypt {

static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

namespace detail {

void AeadSealPortable(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext, uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plaintext.size(), nullptr,
                                                      plaintext.data(), plaintext.size(),
                                                      ad.data(), ad.size(), nullptr,
                                                      nonce.data(), key.data());
}

bool AeadOpenPortable(ByteView key, ByteView nonce, ByteView ad, ByteView sealed, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  const size_t n = sealed.size() - kTagSize;
  // The tag is checked before anything is written to `out`.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n,
                                                             sealed.data() + n, ad.data(),
                                                             ad.size(), nonce.data(),
                                                             key.data()) == 0;
}

}  // namespace detail

void aeadSeal(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext, uint8_t* out) {
#ifdef FG_HAVE_LIBCRYPTO
  detail::AeadSealLibcrypto(key, nonce, ad, plaintext, out);
#else
  detail::AeadSealPortable(key, nonce, ad, plaintext, out);
#endif
}

bool aeadOpen(ByteView key, ByteView nonce, ByteView ad, ByteView sealed, uint8_t* out) {
#ifdef FG_HAVE_LIBCRYPTO
  return detail::AeadOpenLibcrypto(key, nonce, ad, sealed, out);
#else
  return detail::AeadOpenPortable(key, nonce, ad, sealed, out);
#endif
}

namespace {

// A chunk that does not authenticate: the first one is its own kind (see ErrFirstChunkFailed).
Error chunkFailed(uint64_t index) {
  return Wrapf(index == 0 ? ErrFirstChunkFailed : ErrAuthenticationFailed, "{}: chunk {}", index);
}

struct ChunkParams {
  uint8_t nonce[kNonceSize];
  uint8_t ad[kChunkADSize];
};

ChunkParams params(const StreamCipher& c, uint32_t index, bool final) {
  ChunkParams p;
  std::memcpy(p.nonce, c.noncePrefix.data(), kNoncePrefixSize);
  StoreBE32(p.nonce + kNoncePrefixSize, index);
  p.nonce[kNonceSize - 1] = final ? 1 : 0;
  std::memcpy(p.ad, c.headerHash.data(), c.headerHash.size());
  StoreBE32(p.ad + 32, index);
  p.ad[kChunkADSize - 1] = final ? 1 : 0;
  return p;
}

}  // namespace

void StreamCipher::seal(ByteView chunk, uint32_t index, bool final, uint8_t* out) const {
  const ChunkParams p = params(*this, index, final);
  aeadSeal(key, ByteView(p.nonce, kNonceSize), ByteView(p.ad, kChunkADSize), chunk, out);
}

bool StreamCipher::open(ByteView sealed, uint32_t index, bool final, uint8_t* out) const {
  const ChunkParams p = params(*this, index, final);
  return aeadOpen(key, ByteView(p.nonce, kNonceSize), ByteView(p.ad, kChunkADSize), sealed, out);
}

Result<StreamCipher> newChunkWriter(const Header& h, ByteView masterKey) {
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
  StreamCipher c;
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

// Clears the calling thread's cipher context (and the key it holds) when a sealing or opening
// ends; other threads' contexts go with their threads.
struct ForgetContext {
  ForgetContext() = default;
  ForgetContext(const ForgetContext&) = delete;
  ForgetContext& operator=(const ForgetContext&) = delete;
  ~ForgetContext() {
#ifdef FG_HAVE_LIBCRYPTO
    detail::AeadForgetLibcrypto();
#endif
  }
};

// Runs body(i) for every i in [0, count), spread over the machine's cores (or the threads
// FERROGLYPH_THREADS sets) when the work is large enough to pay for the threads. Indices are
// taken in increasing order, in batches.
template <class F>
void parallelFor(size_t count, size_t bytes, F body) {
  constexpr size_t kBatch = 8;
  constexpr size_t kMinBytes = size_t{1} << 20;
  const size_t batches = (count + kBatch - 1) / kBatch;
  size_t threads = 1;
  if (bytes >= kMinBytes && count >= 2 * kBatch) {
    threads = std::min<size_t>({platform::Threads(), 8, batches});
  }
  RunParallel(batches, threads, [&](size_t b, size_t) {
    const size_t e = std::min(count, (b + 1) * kBatch);
    for (size_t i = b * kBatch; i < e; ++i) body(i);
  });
}

// The streaming forms cut the stream into batches of chunks and hand them to a few threads,
// the lanes. A lane reads a batch while no other lane reads, seals or opens it on its own, and
// hands it on once every earlier batch has been handed on. So the stream is read and written
// in order, the first fault in batch order is the one reported, and reading, the cipher and
// writing overlap on the cores instead of taking turns.
class LaneTurns {
 public:
  // Waits for the reading turn: the number of the batch to read, or nothing once reading is over.
  std::optional<uint64_t> startRead() {
    std::unique_lock hold(m_);
    cv_.wait(hold, [&] { return !reading_ || ended_; });
    if (ended_) return std::nullopt;
    reading_ = true;
    return next_++;
  }
  // Ends the reading turn; `last` when no batch follows this one.
  void endRead(bool last) {
    {
      std::lock_guard hold(m_);
      reading_ = false;
      if (last) ended_ = true;
    }
    cv_.notify_all();
  }
  // Waits until every batch before `b` has been handed on; false once the run has stopped.
  bool startPut(uint64_t b) {
    std::unique_lock hold(m_);
    cv_.wait(hold, [&] { return put_ == b || stopped_; });
    return !stopped_;
  }
  // Ends batch `b`'s turn; `stop` ends the run (a fault, or the end of the stream found).
  void endPut(bool stop) {
    {
      std::lock_guard hold(m_);
      ++put_;
      if (stop) stopped_ = ended_ = true;
    }
    cv_.notify_all();
  }
  // Ends the run at once, for a lane that gave up (an exception): every wait ends, no batch is
  // read or handed on after it.
  void abandon() {
    {
      std::lock_guard hold(m_);
      reading_ = false;
      stopped_ = ended_ = true;
    }
    cv_.notify_all();
  }
  // Ends reading for good once a read in progress is over; the caller then has the stream.
  void takeStream() {
    std::unique_lock hold(m_);
    ended_ = true;
    cv_.wait(hold, [&] { return !reading_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool reading_ = false, ended_ = false, stopped_ = false;
  uint64_t next_ = 0, put_ = 0;
};

// Runs body(lane) for every lane on `lanes` threads. A lane whose thread cannot be started runs
// once another lane is done, and finds the run over: the others took its batches. An exception in a
// lane (running out of memory in the reading or writing callback) ends the run for every lane
// and is thrown again on the calling thread once they have all stopped, instead of ending the
// program on the lane's own.
template <class F>
void runLanes(size_t lanes, LaneTurns& turns, F body) {
  RunParallel(lanes, lanes, [&](size_t self, size_t) {
    try {
      body(self);
    } catch (...) {
      turns.abandon();
      throw;
    }
  });
}

// Lanes for a stream whose lane needs `laneBytes` of buffers: one per core, at least two (so
// reading and writing overlap the cipher even on one core), at most eight, and within a budget
// that keeps a stream's buffers under about 48 MiB (a single lane for the largest chunk sizes).
// FERROGLYPH_THREADS, when set, takes the place of the cores, one lane included.
size_t laneCount(uint64_t laneBytes) {
  constexpr uint64_t kBudget = uint64_t{48} << 20;
  const auto setting = platform::ThreadSetting();
  const size_t cores = setting ? std::min<size_t>(*setting, 8)
                               : std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  return static_cast<size_t>(std::clamp<uint64_t>(kBudget / std::max<uint64_t>(laneBytes, 1), 1, cores));
}

// A lane's buffer, allocated once and reused by every batch of the lane. It is not cleared
// when made, so only what a batch uses is ever touched, and it asks for large pages: a fault
// per 4 KiB page costs more than the cipher on some machines. Wiped, as far as it was used,
// when dropped.
class LaneBuffer {
 public:
  static constexpr std::align_val_t kAlign{size_t{2} << 20};
  explicit LaneBuffer(size_t n)
      : p_(static_cast<uint8_t*>(::operator new(std::max<size_t>(n, 1), kAlign))), n_(n) {
    platform::AdviseLargePages(p_, n_);
  }
  LaneBuffer(const LaneBuffer&) = delete;
  LaneBuffer& operator=(const LaneBuffer&) = delete;
  ~LaneBuffer() {
    Wipe(p_, used_);
    ::operator delete(p_, kAlign);
  }
  uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  void used(size_t n) { used_ = std::max(used_, n); }

 private:
  uint8_t* p_;
  size_t n_;
  size_t used_ = 0;
};

// Where a chunk lies: its sealed bytes in the buffer framed, its plaintext in the batch's output.
struct ChunkRef {
  size_t at;     // offset of the sealed bytes (after the length field)
  uint32_t len;  // L
  size_t out;    // offset of its plaintext
};

// Frames up to `max` chunks from the front of `bytes`, the container from chunk `base` on.
// `complete` says that `bytes` runs to the container's end; when it does not, framing stops
// before a chunk that might not be whole yet (fewer than C + 20 bytes left). Gives the fault
// that ends the stream at the first chunk that cannot be framed, if any; `used` is where the
// framed chunks end.
std::optional<Error> frameBatch(ByteView bytes, bool complete, uint64_t base, uint64_t c,
                                size_t max, std::vector<ChunkRef>& batch, size_t& used) {
  batch.clear();
  size_t pos = 0, out = 0;
  std::optional<Error> fault;
  while (batch.size() < max && pos < bytes.size()) {
    const uint64_t i = base + batch.size();
    const size_t left = bytes.size() - pos;
    if (!complete && left < c + 4 + kTagSize) break;
    if (i == (uint64_t{1} << 32)) {
      fault = ErrTooManyChunks;
      break;
    }
    if (left < 4) {
      fault = Wrapf(ErrNoEndMarker, "{}: {} trailing bytes are not a chunk length", left);
      break;
    }
    const uint32_t l = LoadBE32(bytes.data() + pos);
    if (l < kTagSize) {
      fault = Wrapf(ErrMalformedHeader, "{}: chunk {} declares {} bytes, below the {}-byte tag", i,
                    l, kTagSize);
      break;
    }
    if (l > c + kTagSize) {
      fault = Wrapf(ErrMalformedHeader, "{}: chunk {} declares {} bytes, above the {}-byte maximum",
                    i, l, c + kTagSize);
      break;
    }
    if (l > left - 4) {
      fault = Wrapf(ErrNoEndMarker, "{}: chunk {} declares {} bytes, {} are present", i, l, left - 4);
      break;
    }
    batch.push_back({pos + 4, l, out});
    out += l - kTagSize;
    pos += 4 + size_t{l};
  }
  // The index would wrap before a final chunk could follow.
  if (!fault && base + batch.size() == (uint64_t{1} << 32)) fault = ErrTooManyChunks;
  used = pos;
  return fault;
}

// How a chunk opened: not at all, as a chunk that is not the last, or as the last.
enum class Opened : uint8_t { failed, middle, last };

Opened openChunk(const StreamCipher& sc, ByteView sealed, uint64_t index, uint8_t* out) {
  const auto i = static_cast<uint32_t>(index);
  if (sc.open(sealed, i, false, out)) return Opened::middle;
  if (sc.open(sealed, i, true, out)) return Opened::last;
  return Opened::failed;
}

Result<NewHeader> makeHeader(const SealOptions& opts) {
  if (auto st = opts.validate(); !st) return Fail(st.error());
  const uint32_t c = opts.ChunkSize != 0 ? opts.ChunkSize : kDefaultChunkSize;
  return opts.Recipient != nullptr
             ? newHybridHeader(*opts.Recipient, c)
             : newPassphraseHeader(opts.Passphrase, c, opts.ArgonTime, opts.ArgonMemory,
                                   opts.ArgonLanes);
}

struct SealSetup {
  StreamCipher cipher;
  Bytes header;
  uint64_t chunks = 0;
};

Result<SealSetup> setUp(const NewHeader& nh, uint64_t p) {
  auto cipher = newChunkWriter(nh.Header, nh.MasterKey);
  if (!cipher) return Fail(cipher.error());
  auto hb = nh.Header.MarshalBinary();
  if (!hb) return Fail(hb.error());
  const uint64_t c = nh.Header.ChunkSize;
  const uint64_t n = p == 0 ? 1 : (p + c - 1) / c;
  if (n > (uint64_t{1} << 32)) return Fail(ErrTooManyChunks);
  return SealSetup{std::move(*cipher), std::move(*hb), n};
}

// Seals chunk `i` of a plaintext of p bytes in n chunks, its bytes at `plain`, into `out`:
// the length field, then the ciphertext and tag.
void sealChunk(const StreamCipher& sc, uint64_t c, uint64_t p, uint64_t n, uint64_t i,
               const uint8_t* plain, uint8_t* out) {
  const size_t len = static_cast<size_t>(std::min<uint64_t>(c, p - i * c));
  StoreBE32(out, static_cast<uint32_t>(len + kTagSize));
  sc.seal(ByteView(plain, len), static_cast<uint32_t>(i), i == n - 1, out + 4);
}

// Chunks handled together by the streaming forms: about 4 MiB of plaintext, at least one chunk.
size_t batchChunks(uint64_t c) {
  return static_cast<size_t>(std::max<uint64_t>(1, (uint64_t{4} << 20) / c));
}

}  // namespace

uint64_t SealedSize(Mode mode, uint64_t payloadSize, uint32_t chunkSize) {
  Header h;
  h.Mode = mode;
  const uint64_t headerSize = h.Size();
  if (headerSize == 0 || chunkSize == 0) return 0;
  const uint64_t chunks = payloadSize == 0 ? 1 : (payloadSize + chunkSize - 1) / chunkSize;
  return headerSize + payloadSize + (4 + kTagSize) * chunks;
}

Result<Bytes> sealWith(ByteView plaintext, const NewHeader& nh) {
  const ForgetContext forget;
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
  uint8_t* chunks = out.data() + headerSize;
  parallelFor(static_cast<size_t>(n), static_cast<size_t>(p), [&](size_t i) {
    sealChunk(su->cipher, c, p, n, i, plaintext.data() + i * c, chunks + i * (c + 4 + kTagSize));
  });
  return out;
}

Result<Bytes> Seal(ByteView plaintext, const SealOptions& opts) {
  auto nh = makeHeader(opts);
  if (!nh) return Fail(nh.error());
  return sealWith(plaintext, *nh);
}

Result<uint64_t> sealStreamWith(const ReadFn& in, uint64_t size, const NewHeader& nh,
                                const WriteFn& out) {
  const ForgetContext forget;
  auto su = setUp(nh, size);
  if (!su) return Fail(su.error());
  const uint64_t c = nh.Header.ChunkSize;
  const uint64_t n = su->chunks;
  if (auto st = out(su->header); !st) return Fail(st.error());

  // Batches of about 4 MiB, smaller when that gives every lane a share of a short plaintext.
  size_t per = batchChunks(c);
  size_t lanes = laneCount(2 * per * c);
  per = static_cast<size_t>(std::min<uint64_t>(per, (n + lanes - 1) / lanes));
  const uint64_t batches = (n + per - 1) / per;
  lanes = static_cast<size_t>(std::min<uint64_t>(lanes, batches));
  const size_t plainRoom = static_cast<size_t>(std::min<uint64_t>(per * c, size));

  struct Lane {
    LaneBuffer plain, sealed;
    Lane(size_t p, size_t s) : plain(p), sealed(s) {}
  };
  std::vector<std::unique_ptr<Lane>> state;
  for (size_t l = 0; l < lanes; ++l) {
    state.push_back(std::make_unique<Lane>(plainRoom, plainRoom + per * (4 + kTagSize)));
  }
  LaneTurns turns;
  uint64_t written = su->header.size();
  Status result;  // the fault of the first batch that has one
  runLanes(lanes, turns, [&](size_t self) {
    Lane& my = *state[self];
    for (;;) {
      const auto b = turns.startRead();
      if (!b) return;
      const uint64_t first = *b * per;
      const size_t count = static_cast<size_t>(std::min<uint64_t>(per, n - first));
      const uint64_t plainLen = std::min<uint64_t>(uint64_t{count} * c, size - first * c);
      const bool last = *b + 1 >= batches;
      Status st;
      auto got = ReadFull(in, std::span<uint8_t>(my.plain.data(), static_cast<size_t>(plainLen)));
      my.plain.used(got ? *got : 0);
      if (!got) {
        st = Fail(got.error());
      } else if (*got != plainLen) {
        st = Fail(Errorf("crypt: the plaintext ended after {} of {} bytes", first * c + *got, size));
      } else if (last) {
        // Nothing may follow the plaintext announced.
        uint8_t extra[1];
        auto more = in(extra);
        if (!more) {
          st = Fail(more.error());
        } else if (*more != 0) {
          st = Fail(Errorf("crypt: the plaintext runs past its {} bytes", size));
        }
      }
      turns.endRead(last || !st);

      const size_t sealedLen = static_cast<size_t>(plainLen + count * (4 + kTagSize));
      if (st) {
        for (size_t k = 0; k < count; ++k) {
          sealChunk(su->cipher, c, size, n, first + k, my.plain.data() + k * c,
                    my.sealed.data() + k * (c + 4 + kTagSize));
        }
        my.sealed.used(sealedLen);
      }
      if (!turns.startPut(*b)) return;
      if (st) st = out(ByteView(my.sealed.data(), sealedLen));
      if (st) written += sealedLen;
      else result = std::move(st);
      turns.endPut(!result);
    }
  });
  if (!result) return Fail(result.error());
  return written;
}

Result<uint64_t> SealStream(const ReadFn& in, uint64_t size, const SealOptions& opts,
                            const WriteFn& out) {
  auto nh = makeHeader(opts);
  if (!nh) return Fail(nh.error());
  return sealStreamWith(in, size, *nh, out);
}

namespace {

Result<StreamCipher> openingCipher(const Header& h, ByteView passphrase,
                                   const PrivateIdentity* id) {
  auto mk = masterKeyFor(h, passphrase, id);
  if (!mk) return Fail(mk.error());
  return newChunkWriter(h, *mk);
}

}  // namespace

Result<Bytes> Open(ByteView container, ByteView passphrase, const PrivateIdentity* id) {
  const ForgetContext forget;
  auto ph = ParseHeader(container);
  if (!ph) return Fail(ph.error());
  auto cipher = openingCipher(ph->Header, passphrase, id);
  if (!cipher) return Fail(cipher.error());
  const StreamCipher& sc = *cipher;
  const uint64_t c = ph->Header.ChunkSize;

  // Chunks are taken in batches: framed, then authenticated on several threads when there is
  // enough work, then their outcomes read in index order, so the first problem in index order
  // is the one reported, as a chunk-by-chunk reading would find it.
  constexpr size_t kBatchChunks = 1024;
  std::vector<ChunkRef> batch;
  batch.reserve(kBatchChunks);
  std::vector<Opened> state;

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
    size_t used = 0;
    const std::optional<Error> framing =
        frameBatch(container.subspan(pos), true, base, c, kBatchChunks, batch, used);
    const size_t plainAt = plain.size();
    const size_t plainSize =
        batch.empty() ? 0 : batch.back().out + batch.back().len - kTagSize;
    auto sealedOf = [&](size_t k) { return container.subspan(pos + batch[k].at, batch[k].len); };

    state.assign(batch.size(), Opened::failed);
    if (!batch.empty()) {
      // A wrong passphrase or key shows on the very first chunk: find out before making room
      // for the batch's plaintext.
      SecureBytes first(batch[0].len - kTagSize);
      state[0] = openChunk(sc, sealedOf(0), base, first.data());
      if (state[0] == Opened::failed) {
        return failWith(chunkFailed(base));
      }
      plain.resize(plainAt + plainSize);
      if (!first.empty()) std::memcpy(plain.data() + plainAt, first.data(), first.size());
    }
    // Past the first chunk that fails or ends the stream nothing more is needed.
    std::atomic<size_t> stop{state.empty() || state[0] == Opened::middle ? batch.size() : 0};
    parallelFor(batch.size(), plainSize, [&](size_t k) {
      if (k == 0 || k > stop.load(std::memory_order_relaxed)) return;
      state[k] = openChunk(sc, sealedOf(k), base + k, plain.data() + plainAt + batch[k].out);
      if (state[k] == Opened::middle) return;
      for (size_t s = stop.load(); k < s && !stop.compare_exchange_weak(s, k);) {
      }
    });

    for (size_t k = 0; k < batch.size(); ++k) {
      if (state[k] == Opened::failed) {
        return failWith(chunkFailed(base + k));
      }
      if (state[k] == Opened::last) {
        const size_t end = pos + batch[k].at + batch[k].len;
        if (end != container.size()) {
          return failWith(Wrapf(ErrAuthenticationFailed,
                                "{}: {} bytes follow the end-of-stream chunk", container.size() - end));
        }
        plain.resize(plainAt + batch[k].out + batch[k].len - kTagSize);
        return plain;
      }
    }
    if (framing) return failWith(*framing);
    pos += used;
    if (pos == container.size()) return failWith(ErrNoEndMarker);
    base += batch.size();
  }
}

Result<uint64_t> OpenStream(const ReadFn& in, ByteView passphrase, const PrivateIdentity* id,
                            const WriteFn& out) {
  const ForgetContext forget;
  // The header first: it says how the rest is opened. What was read past it starts the chunks.
  Bytes head(kHybridHeaderSize);
  auto got = ReadFull(in, std::span<uint8_t>(head));
  if (!got) return Fail(got.error());
  auto ph = ParseHeader(ByteView(head.data(), *got));
  if (!ph) return Fail(ph.error());
  auto cipher = openingCipher(ph->Header, passphrase, id);
  if (!cipher) return Fail(cipher.error());
  const StreamCipher& sc = *cipher;
  const uint64_t c = ph->Header.ChunkSize;

  // Each lane reads into a window that holds one batch of whole chunks; the bytes it read past
  // its batch start the next lane's window. Its chunks are opened into its own plaintext buffer.
  const size_t per = batchChunks(c);
  const size_t room = static_cast<size_t>(per * (c + 4 + kTagSize));
  const size_t lanes = laneCount(room + per * c);
  struct Lane {
    LaneBuffer win, plain;
    std::vector<ChunkRef> batch;
    Lane(size_t w, size_t p) : win(w), plain(p) {}
  };
  std::vector<std::unique_ptr<Lane>> state;
  for (size_t l = 0; l < lanes; ++l) state.push_back(std::make_unique<Lane>(room, per * c));

  // The reading turn's state: only the lane holding the turn touches it.
  bool eof = *got < head.size();
  uint64_t readTotal = *got;  // bytes taken from `in` so far
  ByteView carry(head.data() + ph->Size, *got - ph->Size);
  uint64_t carryAt = ph->Size;  // where `carry` lies in the stream
  uint64_t nextChunk = 0;

  LaneTurns turns;
  uint64_t total = 0;
  Status result;  // the fault of the first batch that has one
  runLanes(lanes, turns, [&](size_t self) {
    Lane& my = *state[self];
    for (;;) {
      const auto b = turns.startRead();
      if (!b) return;
      std::memmove(my.win.data(), carry.data(), carry.size());
      size_t end = carry.size();
      const uint64_t winAt = carryAt;
      Status readSt;
      while (!eof && end < room) {
        auto r = in(std::span<uint8_t>(my.win.data() + end, room - end));
        if (!r) {
          readSt = Fail(r.error());
          break;
        }
        if (*r == 0) eof = true;
        end += *r;
        readTotal += *r;
      }
      my.win.used(end);
      size_t used = 0;
      std::optional<Error> framing;
      const uint64_t base = nextChunk;
      if (readSt) {
        framing = frameBatch(ByteView(my.win.data(), end), eof, base, c, per, my.batch, used);
        nextChunk += my.batch.size();
      } else {
        my.batch.clear();
      }
      carry = ByteView(my.win.data() + used, end - used);
      carryAt = winAt + used;
      // Nothing more can be framed after a fault or once every byte read is framed.
      const bool last = !readSt || framing.has_value() || (eof && used == end);
      turns.endRead(last);

      // Opened in order, up to the first chunk that does not open as an ordinary one.
      size_t k = 0;
      Opened how = Opened::middle;
      for (; k < my.batch.size(); ++k) {
        const ChunkRef& r = my.batch[k];
        how = openChunk(sc, ByteView(my.win.data() + r.at, r.len), base + k, my.plain.data() + r.out);
        if (how != Opened::middle) break;
      }
      const size_t plainLen = k == 0 ? 0 : my.batch[k - 1].out + my.batch[k - 1].len - kTagSize;
      my.plain.used(how == Opened::last ? plainLen + my.batch[k].len - kTagSize : plainLen);

      if (!turns.startPut(*b)) return;
      Status st = readSt;
      bool done = false;
      if (!st) {
        // A fault of the reader is reported as it comes, before the chunks read with it.
      } else if (k < my.batch.size() && how == Opened::failed) {
        st = Fail(chunkFailed(base + k));
      } else if (k < my.batch.size()) {
        // The end of the stream: everything after it is counted, however much there is.
        turns.takeStream();
        Bytes sink(1 << 16);
        while (st && !eof) {
          auto r = in(sink);
          if (!r) st = Fail(r.error());
          else if (*r == 0) eof = true;
          else readTotal += *r;
        }
        const uint64_t extra = readTotal - (winAt + my.batch[k].at + my.batch[k].len);
        if (st && extra != 0) {
          st = Fail(Wrapf(ErrAuthenticationFailed, "{}: {} bytes follow the end-of-stream chunk",
                          extra));
        }
        const size_t len = my.batch[k].out + my.batch[k].len - kTagSize;
        if (st) st = out(ByteView(my.plain.data(), len));
        if (st) total += len;
        done = true;
      } else if (framing) {
        st = Fail(*framing);
      } else if (last) {
        st = Fail(ErrNoEndMarker);
      } else {
        st = out(ByteView(my.plain.data(), plainLen));
        if (st) total += plainLen;
      }
      if (!st) result = std::move(st);
      turns.endPut(!result || done);
    }
  });
  if (!result) return Fail(result.error());
  return total;
}

}  // namespace ferroglyph::crypt
