/*
 * Computes an Argon2id tag: the inputs are hashed to a seed, the seed fills the first two blocks
 * of each lane, and each later block is mixed from its predecessor and a pseudo-randomly picked
 * block. Work goes pass by pass and slice by slice; the lanes of a slice may run on several
 * threads, so a slice must be complete in all lanes before the next starts. The threads share one
 * block array and fixed settings, but each has its own scratch block. At the end the lanes' last
 * blocks are XORed and hashed to the tag.
 */
#include "crypt/argon2id.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <new>
#include <thread>

#include "base/parallel.h"
#include "base/secure.h"
#include "crypt/argon2id_kernels.h"
#include "platform/memory.h"

namespace ferroglyph::crypt {

namespace detail {

namespace {

// Addition with twice the product of the low 32-bit halves added in, all modulo 2^64: 3 and 5 give
// 3 + 5 + 2 * 15 = 38.
inline uint64_t blaMka(uint64_t x, uint64_t y) {
  return x + y + 2 * (x & 0xFFFFFFFFu) * (y & 0xFFFFFFFFu);
}

// BLAKE2b's quarter-round without message words, its additions replaced by blaMka. Each step uses
// the result of the one before, so the order is fixed.
inline void mix(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
  a = blaMka(a, b);
  d = std::rotr(d ^ a, 32);
  c = blaMka(c, d);
  b = std::rotr(b ^ c, 24);
  a = blaMka(a, b);
  d = std::rotr(d ^ a, 16);
  c = blaMka(c, d);
  b = std::rotr(b ^ c, 63);
}

// The BlaMka round on sixteen words named by their indices into v.
inline void round16(uint64_t* v, const int (&i)[16]) {
  mix(v[i[0]], v[i[4]], v[i[8]], v[i[12]]);
  mix(v[i[1]], v[i[5]], v[i[9]], v[i[13]]);
  mix(v[i[2]], v[i[6]], v[i[10]], v[i[14]]);
  mix(v[i[3]], v[i[7]], v[i[11]], v[i[15]]);
  // With the sixteen words seen as a 4 by 4 matrix, the four calls above mix its columns and these
  // four its diagonals.
  mix(v[i[0]], v[i[5]], v[i[10]], v[i[15]]);
  mix(v[i[1]], v[i[6]], v[i[11]], v[i[12]]);
  mix(v[i[2]], v[i[7]], v[i[8]], v[i[13]]);
  mix(v[i[3]], v[i[4]], v[i[9]], v[i[14]]);
}

}  // namespace

// Computes P(prev ^ ref) ^ prev ^ ref, with the old contents of next XORed in as well when withXor
// is set. next may be the same block as ref, since each ref word is read before that word of next
// is written; scratch must be a block of its own.
void Argon2FillPortable(const Argon2Block* prev, const Argon2Block* ref, Argon2Block* next,
                        bool withXor, Argon2Block* scratch) {
  uint64_t* r = scratch->v;
  for (int k = 0; k < kArgon2BlockWords; ++k) {
    r[k] = prev->v[k] ^ ref->v[k];
    next->v[k] = withXor ? next->v[k] ^ r[k] : r[k];
  }
  for (int row = 0; row < 8; ++row) {
    const int b = 16 * row;
    const int idx[16] = {b,     b + 1, b + 2,  b + 3,  b + 4,  b + 5,  b + 6,  b + 7,
                         b + 8, b + 9, b + 10, b + 11, b + 12, b + 13, b + 14, b + 15};
    round16(r, idx);
  }
  // Each round takes two neighbouring words from each of the eight rows: col 1 mixes words 2, 3,
  // 18, 19 and so on up to 114, 115. The rows must be done first.
  for (int col = 0; col < 8; ++col) {
    const int b = 2 * col;
    const int idx[16] = {b,      b + 1,  b + 16, b + 17, b + 32, b + 33,  b + 48,  b + 49,
                         b + 64, b + 65, b + 80, b + 81, b + 96, b + 97, b + 112, b + 113};
    round16(r, idx);
  }
  // next already holds the unpermuted input, so this XOR adds the feed-forward that keeps the step
  // from being a plain invertible permutation.
  for (int k = 0; k < kArgon2BlockWords; ++k) next->v[k] ^= r[k];
}

}  // namespace detail

namespace {

using detail::Argon2Block;
using detail::kArgon2BlockWords;

static_assert(std::endian::native == std::endian::little,
              "blocks are read and written as little-endian words in place");

constexpr uint32_t kSyncPoints = 4;
// Version 1.3, in which passes after the first XOR into the old blocks instead of overwriting
// them. It is hashed into the seed, so it affects the tag.
constexpr uint32_t kVersion = 0x13;
constexpr uint32_t kTypeId = 2;  // Argon2id
constexpr uint32_t kMaxLanes = 0xFFFFFF;
constexpr size_t kMinTag = 16;
constexpr size_t kMinSalt = 8;
constexpr size_t kBlockBytes = sizeof(Argon2Block);
constexpr uint32_t kAddressesPerBlock = kArgon2BlockWords;

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// BLAKE2b with an output of out.size() bytes (16 to 64) over the concatenated parts, after
// `prefix` when it is not empty.
void blake2b(std::span<uint8_t> out, std::initializer_list<ByteView> parts, ByteView prefix = {}) {
  crypto_generichash_blake2b_state st;
  // The output length is one of BLAKE2b's own parameters, so a shorter digest is not a prefix of a
  // longer one.
  crypto_generichash_blake2b_init(&st, nullptr, 0, out.size());
  crypto_generichash_blake2b_update(&st, prefix.data(), prefix.size());
  for (ByteView p : parts) crypto_generichash_blake2b_update(&st, p.data(), p.size());
  crypto_generichash_blake2b_final(&st, out.data(), out.size());
  Wipe(&st, sizeof st);
}

// The variable-length hash H': outputs longer than 64 bytes are the first halves of a chain of
// 64-byte BLAKE2b digests, ended by one digest of the remaining length.
void hashLong(std::span<uint8_t> out, std::initializer_list<ByteView> parts) {
  uint8_t len[4];
  putLe32(len, static_cast<uint32_t>(out.size()));
  if (out.size() <= 64) {
    blake2b(out, parts, ByteView(len));
    return;
  }
  uint8_t v[64];
  blake2b(v, parts, ByteView(len));
  std::memcpy(out.data(), v, 32);
  size_t pos = 32;
  // Leaves 33 to 64 bytes for the final digest. For a 1024-byte block the loop runs 29 times,
  // taking pos from 32 to 960, and the last 64 bytes come from one whole digest.
  while (out.size() - pos > 64) {
    blake2b(v, {ByteView(v)});
    std::memcpy(out.data() + pos, v, 32);
    pos += 32;
  }
  blake2b(out.subspan(pos), {ByteView(v)});
  Wipe(v, sizeof v);
}

std::span<uint8_t> bytesOf(Argon2Block& b) {
  return {reinterpret_cast<uint8_t*>(b.v), kBlockBytes};
}

// The block array: allocated once, on 2 MiB boundaries and with large pages asked for before
// it is first written (the reference blocks are read at random: with 4 KiB pages most reads
// would also miss the address translation cache), wiped before it is released.
constexpr std::align_val_t kArrayAlignment{size_t{2} << 20};

struct BlockArray {
  Argon2Block* p = nullptr;
  size_t n = 0;
  BlockArray() = default;
  // A copy would wipe and release the same array twice.
  BlockArray(const BlockArray&) = delete;
  BlockArray& operator=(const BlockArray&) = delete;
  ~BlockArray() {
    if (p == nullptr) return;
    Wipe(p, n * kBlockBytes);
    ::operator delete[](p, kArrayAlignment);
  }
  // Call at most once per object, as p is overwritten without releasing an earlier array. On
  // failure p stays null and the destructor does nothing.
  bool allocate(size_t count) {
    p = static_cast<Argon2Block*>(
        ::operator new[](count * kBlockBytes, kArrayAlignment, std::nothrow));
    if (p == nullptr) return false;
    n = count;
    platform::AdviseLargePages(p, n * kBlockBytes);
    return true;
  }
};

// What the workers share while filling. Lanes lie one after another in memory, so column c of lane
// l is at l * laneLength + c. The memory is borrowed from a BlockArray that must outlive it.
struct Instance {
  Argon2Block* memory;
  uint32_t blocks;       // m', a multiple of 4 × lanes
  uint32_t laneLength;   // blocks per lane
  uint32_t segmentLength;
  uint32_t passes;
  uint32_t lanes;
  detail::Argon2FillFn fill;
};

// The reference block's index within its lane for the block at `index` of the segment.
uint32_t referenceIndex(const Instance& in, uint32_t pass, uint32_t slice, uint32_t index,
                        uint32_t pseudoRand, bool sameLane) {
  // The number of blocks that may be referenced: finished slices, plus this segment's earlier
  // blocks when the lane is the same, but not the immediate predecessor. Another lane's current
  // segment is left out because its thread may still be writing it.
  uint32_t area;
  if (pass == 0) {
    if (slice == 0) {
      area = index - 1;
    } else if (sameLane) {
      area = slice * in.segmentLength + index - 1;
    } else {
      area = slice * in.segmentLength - (index == 0 ? 1 : 0);
    }
  } else {
    // In later passes the three other slices are available. At index 0 in the same lane, index - 1
    // wraps around and the unsigned sum still comes out one lower: with 16 blocks per lane and 4
    // per segment, 12 - 1 = 11.
    area = in.laneLength - in.segmentLength + (sameLane ? index - 1 : 0) -
           (!sameLane && index == 0 ? 1 : 0);
  }
  // Squaring skews the choice towards recent blocks. With area 11, a value of 0 gives 10, the
  // newest; 0x80000000 gives 11 - 1 - 2 = 8; 0xFFFFFFFF gives 0, the oldest.
  uint64_t rel = pseudoRand;
  rel = (rel * rel) >> 32;
  rel = area - 1 - ((uint64_t{area} * rel) >> 32);
  // After the first pass the window opens at the slice following the current one, the oldest
  // contents, and wraps round the lane: with 16 blocks per lane, slice 1 starts at 8, and rel 10
  // lands on (8 + 10) % 16 = 2.
  const uint32_t start =
      (pass != 0 && slice != kSyncPoints - 1) ? (slice + 1) * in.segmentLength : 0;
  return static_cast<uint32_t>((start + rel) % in.laneLength);
}

void fillSegment(const Instance& in, uint32_t pass, uint32_t slice, uint32_t lane,
                 Argon2Block* scratch) {
  // The first half of the first pass takes its reference blocks from addresses that depend
  // only on public values (protection against side channels); the rest from the previous
  // block's first word.
  const bool independent = pass == 0 && slice < kSyncPoints / 2;
  Argon2Block zero{}, input{}, address{};
  // Makes the next 128 address words by raising the counter in word 6 and filling twice from the
  // zero block. The second call has address as both ref and next, so any fill kernel must allow
  // that.
  auto nextAddresses = [&] {
    ++input.v[6];
    in.fill(&zero, &input, &address, false, scratch);
    in.fill(&zero, &address, &address, false, scratch);
  };
  if (independent) {
    input.v[0] = pass;
    input.v[1] = lane;
    input.v[2] = slice;
    input.v[3] = in.blocks;
    input.v[4] = in.passes;
    input.v[5] = kTypeId;
  }
  uint32_t start = 0;
  if (pass == 0 && slice == 0) {
    start = 2;  // the first two blocks of each lane come from the seed
    // The loop begins at 2 here and so misses the refill at index 0; without this call the first
    // addresses would all be zero.
    if (independent) nextAddresses();
  }
  const size_t laneBase = size_t{lane} * in.laneLength;
  for (uint32_t i = start; i < in.segmentLength; ++i) {
    const uint32_t col = slice * in.segmentLength + i;
    const size_t cur = laneBase + col;
    // The first column of a lane follows its last one, as written in the previous pass. The first
    // pass never gets here with column 0, because it starts at column 2.
    const size_t prev = col == 0 ? laneBase + in.laneLength - 1 : cur - 1;
    uint64_t pseudoRand;
    if (independent) {
      if (i % kAddressesPerBlock == 0) nextAddresses();
      pseudoRand = address.v[i % kAddressesPerBlock];
    } else {
      pseudoRand = in.memory[prev].v[0];
    }
    // The high half of the word picks the lane, the low half the block within it.
    uint32_t refLane = static_cast<uint32_t>((pseudoRand >> 32) % in.lanes);
    // During the very first slice no other lane has a finished slice to refer to.
    if (pass == 0 && slice == 0) refLane = lane;
    const uint32_t refIndex = referenceIndex(in, pass, slice, i,
                                             static_cast<uint32_t>(pseudoRand), refLane == lane);
    in.fill(&in.memory[prev], &in.memory[size_t{refLane} * in.laneLength + refIndex],
            &in.memory[cur], pass != 0, scratch);
  }
}

// Fills one slice of every lane, the lanes shared out over `workers` threads (the calling
// thread among them), each with its own scratch block.
void fillSlice(const Instance& in, uint32_t pass, uint32_t slice, uint32_t workers,
               Argon2Block* scratch) {
  // The worker number selects the scratch block, so it must stay below workers, the number of
  // scratch blocks allocated.
  RunParallel(in.lanes, workers, [&](size_t lane, size_t w) {
    fillSegment(in, pass, slice, static_cast<uint32_t>(lane), &scratch[w]);
  });
}

// Does not check the processor: the caller must have passed the core through Argon2CoreAvailable
// first.
detail::Argon2FillFn fillFor(Argon2Core core) {
#ifdef FG_ARGON2_SIMD
  switch (core) {
    case Argon2Core::Avx512:
      return detail::Argon2FillAvx512;
    case Argon2Core::Avx2:
      return detail::Argon2FillAvx2;
    case Argon2Core::Portable:
      break;
  }
#else
  (void)core;
#endif
  return detail::Argon2FillPortable;
}

}  // namespace

bool Argon2CoreAvailable(Argon2Core core) {
  switch (core) {
    case Argon2Core::Portable:
      return true;
#ifdef FG_ARGON2_SIMD
    case Argon2Core::Avx2: {
      // The processor is asked once and the answer kept for later calls.
      static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
      }();
      return have;
    }
    case Argon2Core::Avx512: {
      static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
      }();
      return have;
    }
#else
    case Argon2Core::Avx2:
    case Argon2Core::Avx512:
      return false;
#endif
  }
  return false;
}

// Tries the widest vectors first and remembers the choice for the life of the process.
Argon2Core Argon2FastestCore() {
  static const Argon2Core best = [] {
    if (Argon2CoreAvailable(Argon2Core::Avx512)) return Argon2Core::Avx512;
    if (Argon2CoreAvailable(Argon2Core::Avx2)) return Argon2Core::Avx2;
    return Argon2Core::Portable;
  }();
  return best;
}

const char* Argon2CoreName(Argon2Core core) {
  switch (core) {
    case Argon2Core::Portable:
      return "portable";
    case Argon2Core::Avx2:
      return "avx2";
    case Argon2Core::Avx512:
      return "avx512";
  }
  return "unknown";
}

Status Argon2id(ByteView password, ByteView salt, const Argon2idParams& params,
                std::span<uint8_t> tag) {
  return Argon2id(password, salt, params, tag, Argon2FastestCore());
}

// Checks all parameters before allocating, so a rejected call leaves the tag untouched.
Status Argon2id(ByteView password, ByteView salt, const Argon2idParams& params,
                std::span<uint8_t> tag, Argon2Core core) {
  const uint32_t lanes = params.Lanes;
  if (lanes == 0 || lanes > kMaxLanes) {
    return Fail(Errorf("crypt: Argon2id: {} lanes, expected 1 to {}", lanes, kMaxLanes));
  }
  if (params.Time == 0) return Fail(Errorf("crypt: Argon2id: time must be at least 1 pass"));
  // At least 8 blocks per lane means at least 2 per segment, which the two seeded blocks at the
  // start of each lane rely on.
  if (params.MemoryKiB / 8 < lanes) {
    return Fail(Errorf("crypt: Argon2id: memory {} KiB is below the {} KiB minimum for {} lanes",
                       params.MemoryKiB, uint64_t{8} * lanes, lanes));
  }
  if (tag.size() < kMinTag || tag.size() > 0xFFFFFFFFu) {
    return Fail(Errorf("crypt: Argon2id: tag of {} bytes, expected at least {}", tag.size(),
                       kMinTag));
  }
  if (salt.size() < kMinSalt) {
    return Fail(Errorf("crypt: Argon2id: salt of {} bytes, expected at least {}", salt.size(),
                       kMinSalt));
  }
  // Lengths are hashed as 32-bit numbers, so a longer input would have its length cut off.
  const uint64_t maxInput = 0xFFFFFFFFu;
  if (password.size() > maxInput || salt.size() > maxInput || params.Secret.size() > maxInput ||
      params.AssociatedData.size() > maxInput) {
    return Fail(Errorf("crypt: Argon2id: an input is longer than {} bytes", maxInput));
  }
  if (!Argon2CoreAvailable(core)) {
    return Fail(Errorf("crypt: Argon2id: the {} core is not available on this processor",
                       Argon2CoreName(core)));
  }

  Instance in{};
  in.lanes = lanes;
  in.passes = params.Time;
  // Rounds the memory down to whole segments: 100 KiB and 3 lanes give 100 / 12 = 8 blocks per
  // segment, 32 per lane and 96 in all. The seed still takes the requested 100.
  in.segmentLength = params.MemoryKiB / (lanes * kSyncPoints);
  in.laneLength = in.segmentLength * kSyncPoints;
  in.blocks = in.laneLength * lanes;
  in.fill = fillFor(core);

  uint32_t workers = params.Threads;
  // hardware_concurrency may return 0 when the count is unknown. The number of threads is not
  // hashed and does not change the tag.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers = std::min(workers, lanes);

  // The lanes' blocks, then one scratch block per worker.
  BlockArray mem;
  if (!mem.allocate(size_t{in.blocks} + workers)) {
    return Fail(Errorf("crypt: Argon2id: cannot allocate {} KiB", in.blocks));
  }
  in.memory = mem.p;
  Argon2Block* scratch = mem.p + in.blocks;

  // H0 over the parameters and inputs, each input preceded by its length.
  uint8_t seed[64];
  {
    uint8_t w[6][4];
    putLe32(w[0], lanes);
    putLe32(w[1], static_cast<uint32_t>(tag.size()));
    putLe32(w[2], params.MemoryKiB);
    putLe32(w[3], params.Time);
    putLe32(w[4], kVersion);
    putLe32(w[5], kTypeId);
    uint8_t lp[4], ls[4], lk[4], lx[4];
    putLe32(lp, static_cast<uint32_t>(password.size()));
    putLe32(ls, static_cast<uint32_t>(salt.size()));
    putLe32(lk, static_cast<uint32_t>(params.Secret.size()));
    putLe32(lx, static_cast<uint32_t>(params.AssociatedData.size()));
    // The order and the length prefixes are part of the algorithm; the lengths also keep a byte
    // moved from the end of the password to the start of the salt from giving the same seed.
    blake2b(seed, {ByteView(w[0]), ByteView(w[1]), ByteView(w[2]), ByteView(w[3]),
                   ByteView(w[4]), ByteView(w[5]), ByteView(lp), password, ByteView(ls), salt,
                   ByteView(lk), params.Secret, ByteView(lx), params.AssociatedData});
  }
  for (uint32_t lane = 0; lane < lanes; ++lane) {
    uint8_t pos[8];
    putLe32(pos + 4, lane);
    for (uint32_t col = 0; col < 2; ++col) {
      putLe32(pos, col);
      // The hashed position is the column and then the lane, each as four little-endian bytes, so
      // the starting blocks differ.
      hashLong(bytesOf(in.memory[size_t{lane} * in.laneLength + col]),
               {ByteView(seed), ByteView(pos)});
    }
  }
  Wipe(seed, sizeof seed);

  for (uint32_t pass = 0; pass < in.passes; ++pass) {
    for (uint32_t slice = 0; slice < kSyncPoints; ++slice) {
      fillSlice(in, pass, slice, workers, scratch);
    }
  }

  // The tag is H' of the XOR of every lane's last block.
  Argon2Block& last = scratch[0];
  // Scratch block 0 is free again once filling is over, and being part of the array it is wiped
  // along with it.
  std::memcpy(&last, &in.memory[in.laneLength - 1], kBlockBytes);
  for (uint32_t lane = 1; lane < lanes; ++lane) {
    const Argon2Block& b = in.memory[size_t{lane} * in.laneLength + in.laneLength - 1];
    for (int k = 0; k < kArgon2BlockWords; ++k) last.v[k] ^= b.v[k];
  }
  hashLong(tag, {bytesOf(last)});
  return {};
}

}  // namespace ferroglyph::crypt
