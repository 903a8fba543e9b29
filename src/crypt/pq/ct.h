// Helpers shared by the post-quantum code: constant-time selection and comparison, division by
// a constant without a division instruction, little-endian words, and wiping of secret locals on
// every path.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/secure.h"

// The constant-time check (a test build under valgrind's memcheck) marks secret inputs as
// undefined memory, so that any branch or address computed from them is reported. FG_PQ_PUBLIC
// marks the few values that are meant to become known: the accept/reject bits of rejection
// sampling and of the signing loop, and a finished signature.
#if defined(FG_PQ_VALGRIND)
#include <valgrind/memcheck.h>
#define FG_PQ_PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define FG_PQ_PUBLIC(p, n) ((void)(p), (void)(n))
#endif

namespace ferroglyph::pq::detail {

// Hides a value from the optimiser so that mask arithmetic is not turned back into a branch.
inline uint32_t ValueBarrier(uint32_t x) {
#if defined(__GNUC__)
  __asm__ volatile("" : "+r"(x));
#endif
  return x;
}

// 0xffffffff when a and b hold the same n bytes, else 0; always reads all n bytes.
inline uint32_t EqualMask(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint32_t>(a[i] ^ b[i]);
  diff = ValueBarrier(diff);
  // diff is 0..255: diff - 1 has its top bit set exactly when diff is 0.
  return 0u - ((diff - 1u) >> 31);
}

// out[i] = mask ? a[i] : b[i] for a mask of all ones or all zeros.
inline void Select(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n, uint32_t mask) {
  const uint8_t m = static_cast<uint8_t>(ValueBarrier(mask));
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((a[i] & m) | (b[i] & ~m));
}

// floor(n / D) by a multiplication, exact for n * D <= 2^48 and n * ceil(2^48 / D) < 2^64.
template <uint64_t D>
inline uint32_t DivFloor(uint64_t n) {
  constexpr uint64_t m = ((uint64_t{1} << 48) + D - 1) / D;
  return static_cast<uint32_t>((n * m) >> 48);
}

// A little-endian 64-bit word at p (one move on little-endian machines).
inline uint64_t LoadLe64(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
}

inline void StoreLe64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Wipes the listed objects when the scope ends, on every path out of it.
class WipeAtExit {
 public:
  template <class... T>
  explicit WipeAtExit(T&... objs) {
    static_assert(sizeof...(T) <= kMax, "too many objects for one WipeAtExit");
    (add(&objs, sizeof(objs)), ...);
  }
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;
  ~WipeAtExit() {
    for (size_t i = 0; i < n_; ++i) Wipe(p_[i], s_[i]);
  }

 private:
  void add(void* p, size_t s) {
    p_[n_] = p;
    s_[n_] = s;
    ++n_;
  }
  static constexpr size_t kMax = 16;
  void* p_[kMax];
  size_t s_[kMax];
  size_t n_ = 0;
};

}  // namespace ferroglyph::pq::detail
