// ParseHeader on any bytes: an error value or a header that encodes back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "crypt/header.h"

using namespace ferroglyph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = crypt::ParseHeader(ByteView(data, size));
  if (!p) {
    if (p.error().Message().empty()) std::abort();
    return 0;
  }
  auto b = p->Header.MarshalBinary();
  if (!b || b->size() != p->Size || p->Size > size || std::memcmp(b->data(), data, p->Size) != 0) {
    std::abort();
  }
  if (!p->Header.headerHash()) std::abort();
  return 0;
}
