/*
 * Asks the processor which instruction sets it runs and keeps each answer in a local static,
 * initialised once even when threads race. Where the extra kernels are not built, the answers are
 * false.
 */
#include "crypt/pq/dispatch.h"

namespace ferroglyph::pq::detail {

bool HaveAvx2() {
#ifdef FG_PQ_KECCAK_AVX2
  static const bool have = [] {
    __builtin_cpu_init();  // in case this runs before the library's own initialisation
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
#else
  return false;
#endif
}

bool HaveAvx512() {
#ifdef FG_PQ_KECCAK_AVX2
  // HaveAvx2 goes first because it also initialises the CPU data these checks read.
  static const bool have = HaveAvx2() && __builtin_cpu_supports("avx512f") != 0 &&
                           __builtin_cpu_supports("avx512vl") != 0;
  return have;
#else
  return false;
#endif
}

bool HaveBmi2() {
#ifdef FG_PQ_KECCAK_AVX2
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  }();
  return have;
#else
  return false;
#endif
}

}  // namespace ferroglyph::pq::detail
