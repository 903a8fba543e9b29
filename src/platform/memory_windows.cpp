#include "platform/memory.h"

namespace ferroglyph::platform {

// Large pages on Windows need a privilege that ordinary users lack, and only come from
// VirtualAlloc at allocation time; a hint for memory already allocated has nothing to ask.
void AdviseLargePages(void* p, size_t n) {
  (void)p;
  (void)n;
}

}  // namespace ferroglyph::platform
