#include "crypt/pq/keccak_x4.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "base/secure.h"
#include "crypt/pq/ct.h"
#include "crypt/pq/keccak.h"

namespace ferroglyph::pq::detail {

#ifdef FG_PQ_KECCAK_AVX2
void KeccakF1600x4Avx2(uint64_t s[25][4]);    // keccak_x4_avx2.cpp
void KeccakF1600x4Avx512(uint64_t s[25][4]);  // keccak_x4_avx2.cpp
void KeccakF1600x8Avx512(uint64_t s[25][8]);
void DeinterleaveAvx2(const uint64_t* s, size_t stride, size_t words, uint8_t* const out[4]);
#endif

namespace {

void permuteScalar(uint64_t s[25][4]) {
  uint64_t t[25];
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 25; ++i) t[i] = s[i][k];
    KeccakF1600(t);
    for (int i = 0; i < 25; ++i) s[i][k] = t[i];
  }
  Wipe(t, sizeof t);
}

}  // namespace

void KeccakF1600x4(uint64_t s[25][4]) {
#ifdef FG_PQ_KECCAK_AVX2
  if (HaveAvx512()) {
    KeccakF1600x4Avx512(s);
    return;
  }
  if (HaveAvx2()) {
    KeccakF1600x4Avx2(s);
    return;
  }
#endif
  permuteScalar(s);
}

bool CopyOut::operator()(const uint8_t* block, size_t rate) {
  const size_t n = n_ < rate ? n_ : rate;
  std::memcpy(out_, block, n);
  out_ += n;
  n_ -= n;
  return n_ == 0;
}

namespace {

// The state of one lane of RunLanes.
struct Lane {
  LaneJob* job = nullptr;
  size_t piece = 0;  // the input piece being absorbed
  size_t off = 0;    // bytes of it already absorbed
  bool squeezing = false;
};

// Gathers the lane's next input block into block (zero-filled to the rate) and XORs it into
// the lane's state (word i of lane k at s[W * i + k]); the final block gets the padding and
// switches the lane to squeezing.
template <int W>
void absorbNext(uint64_t* s, int k, Lane& lane, uint8_t* block) {
  const LaneJob& job = *lane.job;
  std::memset(block, 0, job.rate);
  size_t n = 0;
  while (n < job.rate && lane.piece < 3) {
    const std::span<const uint8_t> in = job.in[lane.piece];
    const size_t take = std::min(job.rate - n, in.size() - lane.off);
    if (take > 0) std::memcpy(block + n, in.data() + lane.off, take);
    n += take;
    lane.off += take;
    if (lane.off == in.size()) {
      ++lane.piece;
      lane.off = 0;
    }
  }
  if (n < job.rate) {  // the input ends inside this block (a full last block gets one more)
    block[n] ^= job.domain;
    block[job.rate - 1] ^= 0x80;
    lane.squeezing = true;
  }
  for (size_t i = 0; i < job.rate / 8; ++i) s[W * i + k] ^= LoadLe64(block + 8 * i);
}

// Each instance's first `words` words to its own output (little-endian bytes).
template <int W>
void deinterleave(const uint64_t* s, size_t words, uint8_t* const* out) {
#ifdef FG_PQ_KECCAK_AVX2
  if (HaveAvx2()) {
    for (int half = 0; half < W; half += 4) DeinterleaveAvx2(s + half, W, words, out + half);
    return;
  }
#endif
  for (int k = 0; k < W; ++k) {
    for (size_t i = 0; i < words; ++i) StoreLe64(out[k] + 8 * i, s[W * i + k]);
  }
}

// The permutation of W interleaved states.
template <int W>
void permute(uint64_t* s);

template <>
void permute<4>(uint64_t* s) {
  KeccakF1600x4(reinterpret_cast<uint64_t(*)[4]>(s));
}

#ifdef FG_PQ_KECCAK_AVX2
template <>
void permute<8>(uint64_t* s) {
  KeccakF1600x8Avx512(reinterpret_cast<uint64_t(*)[8]>(s));
}
#endif

// RunLanes on W lanes.
template <int W>
void runLanes(std::span<LaneJob> jobs) {
  alignas(64) uint64_t s[25 * W];
  // A block for each lane, and room for consumers that read 32 bytes at a time.
  uint8_t blocks[W][200 + 32];
  uint8_t* out[W];
  for (int k = 0; k < W; ++k) out[k] = blocks[k];
  uint8_t* const block = blocks[0];  // where inputs are gathered
  uint64_t one[25];
  Lane lanes[W];
  size_t next = 0;
  std::memset(blocks, 0, sizeof blocks);
  for (;;) {
    int active = 0, last = 0;
    for (int k = 0; k < W; ++k) {
      Lane& lane = lanes[k];
      if (lane.job == nullptr && next < jobs.size()) {
        assert(jobs[next].rate % 8 == 0 && jobs[next].rate < 200 && jobs[next].take);
        lane = Lane{&jobs[next++]};
        for (int i = 0; i < 25; ++i) s[W * i + k] = 0;
      }
      if (lane.job == nullptr) continue;
      ++active;
      last = k;
      if (!lane.squeezing) absorbNext<W>(s, k, lane, block);
    }
    if (active == 0) break;
    if (active == 1) {  // a lone sponge runs on the one-state permutation
      for (int i = 0; i < 25; ++i) one[i] = s[W * i + last];
      KeccakF1600(one);
      for (int i = 0; i < 25; ++i) s[W * i + last] = one[i];
    } else {
      permute<W>(s);
    }
    size_t words = 0;
    for (const Lane& lane : lanes) {
      if (lane.job != nullptr && lane.squeezing) words = std::max(words, lane.job->rate / 8);
    }
    if (words == 0) continue;
    deinterleave<W>(s, words, out);
    for (int k = 0; k < W; ++k) {
      Lane& lane = lanes[k];
      if (lane.job == nullptr || !lane.squeezing) continue;
      if (lane.job->take(out[k], lane.job->rate)) lane.job = nullptr;
    }
  }
  Wipe(s, sizeof s);
  Wipe(one, sizeof one);
  Wipe(blocks, sizeof blocks);
}

}  // namespace

void RunLanes(std::span<LaneJob> jobs) { RunLanesOn(jobs, HaveAvx512() ? 8 : 4); }

void RunLanesOn(std::span<LaneJob> jobs, int width) {
#ifdef FG_PQ_KECCAK_AVX2
  if (width == 8 && HaveAvx512()) return runLanes<8>(jobs);  // eight states, 512-bit vectors
#else
  (void)width;  // eight lanes need the AVX-512 build
#endif
  runLanes<4>(jobs);
}

}  // namespace ferroglyph::pq::detail
