// gzip for payload bodies: a parallel writer at the best compression and a bounded reader.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <memory>
#include <vector>

#include "base/io.h"
#include "container/container.h"
#include "crypt/stream.h"

namespace ferroglyph::container {

namespace {

// The writer cuts the input into stretches that are deflated independently, each primed with
// the 32 KiB that precede it, so matches still reach back across the cut. Every stretch but the
// last ends with a sync flush (byte aligned, not final); their concatenation is one deflate
// stream, and the CRC-32s combine into the member's trailer.
constexpr size_t kStretch = size_t{1} << 20;
constexpr size_t kWindow = 32768;
constexpr int kLevel = Z_BEST_COMPRESSION;
constexpr int kMemLevel = 8;

// ID1 ID2, deflate, no flags, no time, best compression, unknown system.
constexpr uint8_t kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};

Error zlibError(int rc, const z_stream* zs) {
  if (zs != nullptr && zs->msg != nullptr) return Errorf("{}", zs->msg);
  return Errorf("{}", zError(rc));
}

struct stretch {
  Bytes out;  // its deflate bytes
  uLong crc = 0;
};

// One worker's deflate state and scratch buffer, reused from stretch to stretch so that the
// work allocates (and first touches) as little fresh memory as possible.
class deflater {
 public:
  deflater() = default;
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  ~deflater() {
    if (live_) deflateEnd(&zs_);
  }

  Status run(ByteView all, size_t begin, size_t end, bool last, stretch& s) {
    int rc = live_ ? deflateReset(&zs_)
                   : deflateInit2(&zs_, kLevel, Z_DEFLATED, -15, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Fail(Wrapf(zlibError(rc, &zs_), "container: initialising gzip: {}"));
    live_ = true;
    if (begin > 0) {
      const size_t d = std::min(kWindow, begin);
      rc = deflateSetDictionary(&zs_, all.data() + begin - d, static_cast<uInt>(d));
      if (rc != Z_OK) return Fail(Wrapf(zlibError(rc, &zs_), "container: initialising gzip: {}"));
    }
    const size_t len = end - begin;
    s.crc = crc32(0L, all.data() + begin, static_cast<uInt>(len));
    const size_t room = deflateBound(&zs_, len) + 64;  // and the sync marker
    if (scratch_.size() < room) scratch_.resize(room);
    zs_.next_in = const_cast<Bytef*>(all.data() + begin);
    zs_.avail_in = static_cast<uInt>(len);
    zs_.next_out = scratch_.data();
    zs_.avail_out = static_cast<uInt>(scratch_.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      rc = deflate(&zs_, flush);
      const bool done =
          last ? rc == Z_STREAM_END : (rc == Z_OK && zs_.avail_in == 0 && zs_.avail_out > 0);
      if (done) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(last ? Wrapf(zlibError(rc, &zs_), "container: finalising gzip: {}")
                         : Wrapf(zlibError(rc, &zs_), "container: compressing: {}"));
      }
      if (zs_.avail_out == 0) {  // more room (not expected with deflateBound's margin)
        const size_t used = scratch_.size();
        scratch_.resize(used * 2);
        zs_.next_out = scratch_.data() + used;
        zs_.avail_out = static_cast<uInt>(scratch_.size() - used);
      }
    }
    s.out.assign(scratch_.begin(), scratch_.end() - zs_.avail_out);
    return {};
  }

 private:
  z_stream zs_{};
  bool live_ = false;
  Bytes scratch_;
};

}  // namespace

// Appends a gzip member of `data` to `out`.
Status gzipAppend(ByteView data, Bytes& out) {
  const size_t count = std::max<size_t>(1, (data.size() + kStretch - 1) / kStretch);
  std::vector<stretch> parts(count);
  std::vector<std::optional<Error>> errors(count);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Running out of memory on a helper thread is handed to the caller's thread as the same
  // exception, instead of ending the program there.
  std::mutex thrownLock;
  std::exception_ptr thrown;
  auto work = [&] {
    try {
      deflater d;
      for (size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
        const size_t b = i * kStretch;
        const size_t e = std::min(data.size(), b + kStretch);
        if (auto st = d.run(data, b, e, i == count - 1, parts[i]); !st) {
          errors[i] = st.error();
          failed = true;
        }
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard hold(thrownLock);
      if (!thrown) thrown = std::current_exception();
      failed = true;
    }
  };
  const size_t threads =
      std::min<size_t>({count, std::max(1u, std::thread::hardware_concurrency()), 16});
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
  if (thrown) std::rethrow_exception(thrown);
  for (auto& e : errors) {
    if (e) return Fail(*e);
  }

  size_t total = sizeof kGzipHeader + 8;
  for (const auto& p : parts) total += p.out.size();
  out.reserve(out.size() + total);
  out.insert(out.end(), std::begin(kGzipHeader), std::end(kGzipHeader));
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t i = 0; i < count; ++i) {
    out.insert(out.end(), parts[i].out.begin(), parts[i].out.end());
    const size_t b = i * kStretch;
    const size_t len = std::min(data.size(), b + kStretch) - b;
    crc = crc32_combine(crc, parts[i].crc, static_cast<z_off_t>(len));
    Bytes().swap(parts[i].out);
  }
  const uint32_t isize = static_cast<uint32_t>(data.size());
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(isize >> (8 * k)));
  return {};
}

Result<std::optional<uint64_t>> gzipStream(const crypt::ReadFn& in, uint64_t size,
                                           const crypt::WriteFn& out) {
  // The same stretches as gzipAppend, read a group at a time: each group's buffer starts with
  // the 32 KiB before its first stretch, so every stretch sees the dictionary it would see in
  // the whole input and the bytes come out the same.
  const uint64_t count = std::max<uint64_t>(1, (size + kStretch - 1) / kStretch);
  const size_t threads = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 16));
  const size_t group = std::max<size_t>(kGzipProbe / kStretch, threads);
  Bytes buf(kWindow + group * kStretch);
  std::vector<stretch> parts(group);
  std::vector<std::optional<Error>> errors(group);
  std::vector<std::unique_ptr<deflater>> workers;
  for (size_t t = 0; t < threads; ++t) workers.push_back(std::make_unique<deflater>());

  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t produced = 0;
  size_t dict = 0;  // bytes of dictionary at the front of buf
  Bytes held;       // the probe's output, written once compression is known to pay
  size_t probeOut = 0;
  bool deciding = size > kGzipProbe;
  if (!deciding) {
    if (auto st = out(ByteView(kGzipHeader, sizeof kGzipHeader)); !st) return Fail(st.error());
  }
  produced += sizeof kGzipHeader;
  for (uint64_t first = 0; first < count; first += group) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(group, count - first));
    const uint64_t from = first * kStretch;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(uint64_t{n} * kStretch, size - from));
    auto got = ReadFull(in, std::span<uint8_t>(buf.data() + dict, want));
    if (!got) return Fail(got.error());
    if (*got != want) {
      return Fail(Errorf("container: the input ended after {} of {} bytes", from + *got, size));
    }
    const ByteView all(buf.data(), dict + want);
    std::atomic<size_t> next{0};
    auto work = [&](deflater& d) {
      for (size_t k; (k = next.fetch_add(1)) < n;) {
        const size_t b = dict + k * kStretch;
        const size_t e = std::min(all.size(), b + kStretch);
        parts[k].out.clear();
        if (auto st = d.run(all, b, e, first + k == count - 1, parts[k]); !st) errors[k] = st.error();
      }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < std::min(threads, n); ++t) {
      try {
        pool.emplace_back(work, std::ref(*workers[t]));
      } catch (...) {
        break;
      }
    }
    work(*workers[0]);
    for (auto& t : pool) t.join();
    for (size_t k = 0; k < n; ++k) {
      if (errors[k]) return Fail(*errors[k]);
      const size_t len = std::min(want - k * kStretch, kStretch);
      crc = crc32_combine(crc, parts[k].crc, static_cast<z_off_t>(len));
      produced += parts[k].out.size();
      if (first + k < kGzipProbe / kStretch) probeOut += parts[k].out.size();
      if (deciding) {
        held.insert(held.end(), parts[k].out.begin(), parts[k].out.end());
      } else if (auto st = out(parts[k].out); !st) {
        return Fail(st.error());
      }
    }
    if (deciding && first + n >= kGzipProbe / kStretch) {
      // The probe: the first stretches, with the member's header and trailer, must shrink.
      if (probeOut + sizeof kGzipHeader + 8 >= kGzipProbe) return std::optional<uint64_t>{};
      if (auto st = out(ByteView(kGzipHeader, sizeof kGzipHeader)); !st) return Fail(st.error());
      if (auto st = out(held); !st) return Fail(st.error());
      Bytes().swap(held);
      deciding = false;
    }
    // The last 32 KiB read become the next group's dictionary.
    const size_t keep = std::min(kWindow, dict + want);
    std::memmove(buf.data(), buf.data() + dict + want - keep, keep);
    dict = keep;
  }
  uint8_t trailer[8];
  const auto isize = static_cast<uint32_t>(size);
  for (int k = 0; k < 4; ++k) trailer[k] = static_cast<uint8_t>(crc >> (8 * k));
  for (int k = 0; k < 4; ++k) trailer[4 + k] = static_cast<uint8_t>(isize >> (8 * k));
  if (auto st = out(ByteView(trailer, 8)); !st) return Fail(st.error());
  Wipe(buf);
  return std::optional<uint64_t>{produced + 8};
}

Result<Bytes> gzipCompress(ByteView data) {
  Bytes out;
  if (auto st = gzipAppend(data, out); !st) return Fail(st.error());
  return out;
}

namespace {

// Inflates the whole of `data` (concatenated members read as one stream), handing each piece of
// output to `sink(bytes, count)`, and stops as soon as more than `size` bytes have come out.
// Gives the number of bytes produced (at most size + 1).
template <typename Sink>
Result<uint64_t> inflateBounded(ByteView data, uint64_t size, Sink&& sink) {
  z_stream zs{};
  gz_header head{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: gzip header: {}", "cannot initialise inflate"));
  }
  struct closer {
    z_stream* zs;
    ~closer() { inflateEnd(zs); }
  } close{&zs};
  inflateGetHeader(&zs, &head);
  bool first = true;  // errors before the first member's header is complete are header errors
  auto fail = [&](std::string_view what) {
    if (first && head.done != 1) return Fail(Wrapf(ErrMalformedPayload, "{}: gzip header: {}", what));
    return Fail(Wrapf(ErrMalformedPayload, "{}: gzip body: {}", what));
  };

  const uint64_t limit = size + 1;
  uint8_t piece[65536];
  uint64_t produced = 0;
  size_t consumed = 0;
  while (produced < limit) {
    const size_t inChunk = std::min<size_t>(data.size() - consumed, UINT32_MAX);
    const size_t outChunk = static_cast<size_t>(std::min<uint64_t>(sizeof piece, limit - produced));
    zs.next_in = const_cast<Bytef*>(data.data() + consumed);
    zs.avail_in = static_cast<uInt>(inChunk);
    zs.next_out = piece;
    zs.avail_out = static_cast<uInt>(outChunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    consumed += inChunk - zs.avail_in;
    const size_t got = outChunk - zs.avail_out;
    if (got > 0) sink(piece, got);
    produced += got;
    if (rc == Z_STREAM_END) {
      if (consumed == data.size()) break;
      // Another member follows.
      first = false;
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_out == 0) continue;  // needs room
      return fail(consumed == 0 ? "EOF" : "unexpected EOF");
    }
    if (rc == Z_MEM_ERROR) return fail("out of memory");
    return fail(zs.msg != nullptr ? zs.msg : zError(rc));
  }
  return produced;
}

}  // namespace

// Memory stays bounded by what the body really holds, never by what it claims: a first pass
// inflates into a small scratch buffer only to count (and to check the stream and the ceiling),
// and the second fills a buffer of exactly that size. A body that expands past its declared size,
// or is damaged, is refused before anything large is allocated. The price is inflating twice.
Result<Bytes> gzipDecompress(ByteView data, uint64_t size) {
  auto counted = inflateBounded(data, size, [](const uint8_t*, size_t) {});
  if (!counted) return Fail(counted.error());
  if (*counted > size) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: compressed body expands past the declared {} bytes",
                      size));
  }
  Bytes out(static_cast<size_t>(*counted));
  size_t at = 0;
  auto filled = inflateBounded(data, *counted, [&](const uint8_t* p, size_t n) {
    std::memcpy(out.data() + at, p, n);
    at += n;
  });
  if (!filled) return Fail(filled.error());
  return out;
}

}  // namespace ferroglyph::container
