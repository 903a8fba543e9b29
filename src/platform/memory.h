// Hints to the operating system about large buffers.
#pragma once

#include <cstddef>

namespace ferroglyph::platform {

// Asks for large pages behind [p, p + n) before it is first written. Buffers of hundreds of
// megabytes are then faulted in 2 MiB at a time instead of 4 KiB, which on some machines costs
// more than encrypting the bytes. Only whole aligned large pages inside the range are affected;
// a hint the system does not take is ignored.
void AdviseLargePages(void* p, size_t n);

}  // namespace ferroglyph::platform
