/*
 * Shrinks the range to whole 2 MiB pages and passes those to madvise.
 */
#include <sys/mman.h>

#include <cstdint>

#include "platform/memory.h"

namespace ferroglyph::platform {

void AdviseLargePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t large = uintptr_t{2} << 20;
  auto start = (reinterpret_cast<uintptr_t>(p) + large - 1) & ~(large - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(large - 1);
  // A range from 1 MiB to 3 MiB gives start and end both 2 MiB, so nothing is advised.
  if (p == nullptr || end <= start) return;
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace ferroglyph::platform
