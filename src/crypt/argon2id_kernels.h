// The Argon2 block compression G: next = P(prev ^ ref) ^ prev ^ ref, or with `withXor` that
// value XORed into next's old contents (every pass after the first). P applies the BlaMka
// round to the eight rows of sixteen words, then to the eight columns of word pairs.
//
// The portable kernel is the reference; the AVX2 and AVX-512 twins give identical results and
// are reached only after the run-time check of the processor. `ref` and `next` may be the same
// block. `scratch` is one block the kernel may use for intermediate values (the caller wipes
// it); the AVX-512 kernel keeps them in registers instead.
#pragma once

#include <cstdint>

// GCC on x86-64 builds the vector kernels, chosen at run time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define FG_ARGON2_SIMD 1
#endif

namespace ferroglyph::crypt::detail {

inline constexpr int kArgon2BlockWords = 128;

struct alignas(64) Argon2Block {
  uint64_t v[kArgon2BlockWords];
};

using Argon2FillFn = void (*)(const Argon2Block* prev, const Argon2Block* ref, Argon2Block* next,
                              bool withXor, Argon2Block* scratch);

void Argon2FillPortable(const Argon2Block* prev, const Argon2Block* ref, Argon2Block* next,
                        bool withXor, Argon2Block* scratch);

#ifdef FG_ARGON2_SIMD
void Argon2FillAvx2(const Argon2Block* prev, const Argon2Block* ref, Argon2Block* next,
                    bool withXor, Argon2Block* scratch);
void Argon2FillAvx512(const Argon2Block* prev, const Argon2Block* ref, Argon2Block* next,
                      bool withXor, Argon2Block* scratch);
#endif

}  // namespace ferroglyph::crypt::detail
