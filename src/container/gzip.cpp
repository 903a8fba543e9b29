// gzip for payload bodies: a parallel writer at the best compression and a bounded reader.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/io.h"
#include "base/parallel.h"
#include "base/secure.h"
#include "container/container.h"
#include "crypt/stream.h"
#include "platform/threads.h"

namespace ferroglyph::container {

namespace {

// The writer cuts the input into stretches that are deflated independently, each primed with
// the 32 KiB that precede it, so matches still reach back across the cut. Every stretch but the
// last ends with a sync flush (byte aligned, not final); their concatenation is one deflate
// stream, and the CRC-32s combine into the member's trailer.
// Each cut costs a few bytes; half a megabyte keeps that negligible even on very repetitive
// input while giving the threads many pieces to share.
constexpr size_t kStretch = kGzipStretch;
// The bytes gzipStream reads at a time once the probe is past, in each of its two buffers.
constexpr size_t kGroupBytes = kGzipGroup;
constexpr size_t kWindow = 32768;
constexpr int kLevel = Z_BEST_COMPRESSION;
constexpr int kMemLevel = 8;

// ID1 ID2, deflate, no flags, no time, best compression, unknown system.
constexpr uint8_t kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};

Error zlibError(int rc, const z_stream* zs) {
  if (zs != nullptr && zs->msg != nullptr) return Errorf("{}", zs->msg);
  return Errorf("{}", zError(rc));
}

struct Stretch {
  Bytes out;  // its deflate bytes
  uLong crc = 0;
};

// One worker's deflate state and scratch buffer, reused from stretch to stretch so that the
// work allocates (and first touches) as little fresh memory as possible.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (live_) deflateEnd(&zs_);
  }

  Status run(ByteView all, size_t begin, size_t end, bool last, Stretch& s) {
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
  std::vector<Stretch> parts(count);
  std::vector<std::optional<Error>> errors(count);
  std::atomic<bool> failed{false};
  // Each thread keeps its Deflater from stretch to stretch. Running out of memory on a helper
  // thread is handed to the caller's thread as the same exception, instead of ending the
  // program there.
  const size_t threads = std::min<size_t>({count, platform::Threads(), 16});
  std::vector<std::unique_ptr<Deflater>> deflaters(threads);
  RunParallel(count, threads, [&](size_t i, size_t w) {
    if (failed.load()) return;
    if (!deflaters[w]) deflaters[w] = std::make_unique<Deflater>();
    const size_t b = i * kStretch;
    const size_t e = std::min(data.size(), b + kStretch);
    if (auto st = deflaters[w]->run(data, b, e, i == count - 1, parts[i]); !st) {
      errors[i] = st.error();
      failed = true;
    }
  });
  deflaters.clear();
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

namespace {

// The screen in front of the probe: deflating 2 MiB of random bytes at the best level costs
// a large share of sealing them, so the probe's bytes are first looked at in a single cheap
// pass that says what deflate could save, block by block: a greedy parse for repeats of four
// bytes or more within deflate's 32 KiB window (one earlier position remembered per hash) and
// the order-0 entropy of the bytes left as literals. A match is counted at 30 bits, about what
// a long-distance match costs deflate, so short ones save next to nothing. The estimate depends
// on the bytes alone, so the same input is always judged the same way.
constexpr size_t kScreenBlock = 16384;  // about the literals deflate puts in a block
constexpr int kScreenHashBits = 15;
constexpr double kScreenMatchBits = 30;

// Whether the probe is worth deflating: some block looks to save 1/128 of its bytes, or the
// whole at least 1/256 of its bytes. Random bytes come out at about 0.15 % (the bias of the
// entropy of a sample), no block above 0.2 %. A few hundred bytes of text lift their block
// over the mark, so a probe that starts random and turns to text in its last kilobyte still
// goes on to be deflated; input that passes is then judged by the probe as before.
bool screenPasses(ByteView region) {
  const uint8_t* d = region.data();
  const size_t n = region.size();
  auto load32 = [d](size_t at) {
    uint32_t v;
    std::memcpy(&v, d + at, 4);
    return v;
  };
  std::vector<uint32_t> last(size_t{1} << kScreenHashBits, 0);  // a position per hash
  uint32_t counts[256];
  double total = 0;
  size_t i = 0;
  bool passes = false;
  for (size_t b = 0; b < n && !passes; b += kScreenBlock) {
    const size_t end = std::min(n, b + kScreenBlock);
    std::fill(std::begin(counts), std::end(counts), 0u);
    size_t literals = 0, covered = 0, matches = 0;
    // A match may have run past the previous block's end: those bytes are its.
    i = std::max(i, b);
    const size_t stop = std::min(end, n >= 4 ? n - 3 : 0);  // positions with four bytes
    while (i < stop) {
      const uint32_t v = load32(i);
      const uint32_t h = (v * 2654435761u) >> (32 - kScreenHashBits);
      const size_t c = last[h];
      last[h] = static_cast<uint32_t>(i);
      if (load32(c) == v && c < i && i - c <= kWindow) [[unlikely]] {
        const size_t limit = std::min<size_t>(258, n - i);
        size_t len = 4;
        while (len < limit && d[c + len] == d[i + len]) ++len;
        ++matches;
        covered += len;
        i += len;
        continue;
      }
      ++counts[d[i]];
      ++literals;
      ++i;
    }
    for (; i < end; ++i) {
      ++counts[d[i]];
      ++literals;
    }
    covered += literals;
    // Entropy-coded literals: sum of c * log2(literals / c).
    double bits = static_cast<double>(matches) * kScreenMatchBits;
    for (const uint32_t c : counts) {
      if (c != 0) bits += c * std::log2(static_cast<double>(literals) / c);
    }
    const double saved = (static_cast<double>(covered) * 8 - bits) / 8;
    total += saved;
    passes = saved >= static_cast<double>(end - b) / 128 || total >= static_cast<double>(n) / 256;
  }
  Wipe(last.data(), last.size() * sizeof last[0]);
  Wipe(counts, sizeof counts);
  return passes;
}

// A group of consecutive stretches read into one buffer, after the 32 KiB that precede them.
struct StretchGroup {
  Bytes buf;
  size_t dict = 0;     // bytes of dictionary at the front of buf
  size_t want = 0;     // bytes of input after them
  uint64_t first = 0;  // index of the group's first stretch in the input
  size_t n = 0;        // stretches in the group
  std::vector<Stretch> parts;
  std::vector<std::optional<Error>> errors;

  ~StretchGroup() { Wipe(buf); }
  ByteView all() const { return ByteView(buf.data(), dict + want); }
};

}  // namespace

Result<std::optional<uint64_t>> gzipStream(const crypt::ReadFn& in, uint64_t size,
                                           const crypt::WriteFn& out) {
  // The same stretches as gzipAppend, read a group at a time into one of two buffers: the
  // threads deflate one group while one of them reads the next into the other. Each group's
  // buffer starts with the 32 KiB before its first stretch, so every stretch sees the
  // dictionary it would see in the whole input and the bytes come out the same. The first
  // group is the probe: screened, then deflated alone; nothing more is read until it has shown
  // that compression pays.
  const uint64_t count = std::max<uint64_t>(1, (size + kStretch - 1) / kStretch);
  const size_t threads = std::min<size_t>(platform::Threads(), 16);
  const size_t probeGroup = std::max<size_t>(kGzipProbe / kStretch, 1);
  const size_t group = std::max(probeGroup, kGroupBytes / kStretch);
  // Each buffer grows to what its groups need when they are read, so input that gives up at
  // the probe never allocates (and clears) the second buffer, nor more than the probe's share
  // of the first.
  StretchGroup groups[2];

  // Reads the group after `prev` (or the first) into g; false at the end of the input.
  auto readGroup = [&](StretchGroup& g, const StretchGroup* prev) -> Result<bool> {
    g.first = prev == nullptr ? 0 : prev->first + prev->n;
    if (g.first >= count) return false;
    g.n =
        static_cast<size_t>(std::min<uint64_t>(g.first == 0 ? probeGroup : group, count - g.first));
    const uint64_t from = g.first * kStretch;
    g.want = static_cast<size_t>(std::min<uint64_t>(uint64_t{g.n} * kStretch, size - from));
    g.dict = prev == nullptr ? 0 : std::min(kWindow, prev->all().size());
    if (g.buf.size() < g.dict + g.want) g.buf.resize(g.dict + g.want);
    if (g.parts.size() < g.n) {
      g.parts.resize(g.n);
      g.errors.resize(g.n);
    }
    if (prev != nullptr) {
      // The last 32 KiB before the group: the previous group's, which the threads only read.
      const ByteView p = prev->all();
      std::memcpy(g.buf.data(), p.data() + p.size() - g.dict, g.dict);
    }
    auto got = ReadFull(in, std::span<uint8_t>(g.buf.data() + g.dict, g.want));
    if (!got) return Fail(got.error());
    if (*got != g.want) {
      return Fail(Errorf("container: the input ended after {} of {} bytes", from + *got, size));
    }
    return true;
  };

  // Deflates the stretches of g and, when `next` is given, reads the group after g into it
  // meanwhile: the reading is the first task, so it starts at once and the thread that did it
  // goes on to deflate. Each thread keeps its Deflater from group to group.
  std::vector<std::unique_ptr<Deflater>> deflaters(threads);
  auto deflateGroup = [&](StretchGroup& g, StretchGroup* next) -> Result<bool> {
    Result<bool> more = false;
    const size_t reads = next == nullptr ? 0 : 1;
    RunParallel(reads + g.n, threads, [&](size_t i, size_t w) {
      if (i < reads) {
        more = readGroup(*next, &g);
        return;
      }
      const size_t k = i - reads;
      if (!deflaters[w]) deflaters[w] = std::make_unique<Deflater>();
      const ByteView all = g.all();
      const size_t b = g.dict + k * kStretch;
      const size_t e = std::min(all.size(), b + kStretch);
      g.parts[k].out.clear();
      g.errors[k].reset();
      if (auto st = deflaters[w]->run(all, b, e, g.first + k == count - 1, g.parts[k]); !st) {
        g.errors[k] = st.error();
      }
    });
    return more;
  };

  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t produced = sizeof kGzipHeader;
  bool deciding = size > kGzipProbe;
  if (!deciding) {
    if (auto st = out(ByteView(kGzipHeader, sizeof kGzipHeader)); !st) return Fail(st.error());
  }
  auto more = readGroup(groups[0], nullptr);
  if (!more) return Fail(more.error());
  // Bytes the screen finds nothing to save in give up before a thread is started.
  if (deciding && !screenPasses(groups[0].all())) return std::optional<uint64_t>{};
  bool deflated = false;  // whether the current group's stretches are deflated already
  if (deciding) {
    // The probe: its stretches, with the member's header and trailer, must shrink.
    StretchGroup& g = groups[0];
    if (auto r = deflateGroup(g, nullptr); !r) return Fail(r.error());
    size_t probeOut = 0;
    for (size_t k = 0; k < g.n; ++k) {
      if (g.errors[k]) return Fail(*g.errors[k]);
      probeOut += g.parts[k].out.size();
    }
    if (probeOut + sizeof kGzipHeader + 8 >= kGzipProbe) return std::optional<uint64_t>{};
    if (auto st = out(ByteView(kGzipHeader, sizeof kGzipHeader)); !st) return Fail(st.error());
    deflated = true;
  }
  for (size_t cur = 0;; cur ^= 1) {
    StretchGroup& g = groups[cur];
    StretchGroup& next = groups[cur ^ 1];
    more = deflated ? readGroup(next, &g) : deflateGroup(g, &next);
    deflated = false;
    if (!more) return Fail(more.error());
    for (size_t k = 0; k < g.n; ++k) {
      if (g.errors[k]) return Fail(*g.errors[k]);
      const size_t len = std::min(g.want - k * kStretch, kStretch);
      crc = crc32_combine(crc, g.parts[k].crc, static_cast<z_off_t>(len));
      produced += g.parts[k].out.size();
      if (auto st = out(g.parts[k].out); !st) return Fail(st.error());
    }
    if (!*more) break;
  }
  uint8_t trailer[8];
  const auto isize = static_cast<uint32_t>(size);
  for (int k = 0; k < 4; ++k) trailer[k] = static_cast<uint8_t>(crc >> (8 * k));
  for (int k = 0; k < 4; ++k) trailer[4 + k] = static_cast<uint8_t>(isize >> (8 * k));
  if (auto st = out(ByteView(trailer, 8)); !st) return Fail(st.error());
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
  struct Closer {
    z_stream* zs;
    ~Closer() { inflateEnd(zs); }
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
