// Four Keccak states side by side, for the sponges of ML-KEM and ML-DSA that can run at the same
// time (matrix and noise sampling, hashes beside them). On processors with AVX2 the four
// permutations run in one pass of 256-bit vectors; elsewhere they run one after the other. The
// output is the same either way.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "crypt/pq/dispatch.h"

namespace ferroglyph::pq::detail {

// A reference to a callable, for the block consumers of LaneJob: no ownership, no allocation.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  FnRef() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F& f)  // NOLINT(google-explicit-constructor): a reference, like a function pointer
      : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }
  explicit operator bool() const { return call_ != nullptr; }

 private:
  void* obj_ = nullptr;
  R (*call_)(void*, A...) = nullptr;
};

// One sponge run on a lane of the four-way permutation: the message (in up to three pieces) is
// absorbed with the given rate and padding, then the output is handed over block by block
// until the consumer says it has enough.
struct LaneJob {
  size_t rate = 0;     // bytes per block: 168 SHAKE-128, 136 SHAKE-256 and SHA3-256, 72 SHA3-512
  uint8_t domain = 0;  // first padding byte: 0x1f for SHAKE, 0x06 for SHA-3
  std::span<const uint8_t> in[3];
  // Receives each output block (rate bytes; 32 more bytes are readable after it) and returns
  // true once it needs no more.
  FnRef<bool(const uint8_t* block, size_t rate)> take;
};

// Runs every job to its end on the lanes of a many-state permutation (four states, or eight
// where the processor has AVX-512): a lane starts the next job, in the order given, as soon as
// its previous one ends, so sponges of different lengths and rates share permutations. When a
// single job is left it runs on the one-state permutation. Outputs are those of each sponge run
// alone.
void RunLanes(std::span<LaneJob> jobs);
// The same on a given number of lanes (8 only with AVX-512, else 4), for the tests.
void RunLanesOn(std::span<LaneJob> jobs, int width);

// Up to N jobs gathered for one RunLanes.
template <size_t N>
class LaneJobs {
 public:
  LaneJob& Add(size_t rate, uint8_t domain, std::span<const uint8_t> a,
               std::span<const uint8_t> b = {}, std::span<const uint8_t> c = {}) {
    assert(n_ < N);
    LaneJob& j = jobs_[n_++];
    j.rate = rate;
    j.domain = domain;
    j.in[0] = a;
    j.in[1] = b;
    j.in[2] = c;
    return j;
  }
  void Run() {
    RunLanes(std::span<LaneJob>(jobs_, n_));
    n_ = 0;
  }

 private:
  LaneJob jobs_[N];
  size_t n_ = 0;
};

// A consumer that copies the first n bytes of the output to out.
class CopyOut {
 public:
  CopyOut(uint8_t* out, size_t n) : out_(out), n_(n) {}
  bool operator()(const uint8_t* block, size_t rate);

 private:
  uint8_t* out_;
  size_t n_;
};

// A consumer that fills n coefficients at f by rejection sampling: `sample(f, count, block,
// len)` keeps what it accepts of a block after the `count` coefficients already filled and
// returns the new count. It wants blocks until all n are filled.
template <class Coeff>
class RejectionFill {
 public:
  using Sampler = int (*)(Coeff* f, int count, const uint8_t* block, size_t len);
  RejectionFill() = default;
  RejectionFill(Coeff* f, int n, Sampler sample) : f_(f), n_(n), sample_(sample) {}
  bool operator()(const uint8_t* block, size_t rate) {
    count_ = sample_(f_, count_, block, rate);
    return count_ == n_;
  }

 private:
  Coeff* f_ = nullptr;
  int n_ = 0;
  int count_ = 0;
  Sampler sample_ = nullptr;
};

// Keccak-f[1600] on four interleaved states (s[lane][instance]).
void KeccakF1600x4(uint64_t s[25][4]);

}  // namespace ferroglyph::pq::detail
