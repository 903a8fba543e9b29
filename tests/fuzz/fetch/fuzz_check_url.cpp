// Address checking on arbitrary text. Names are resolved by a resolver that accepts address
// literals only, so the fuzzer never sends anything over the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fetch/fetch.h"

using namespace ferroglyph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto checked = fetch::CheckURL(text, fetch::literalResolve);
  if (checked && checked->Scheme != "https") __builtin_trap();

  // The canonical text of a parsed address reads back as the same address.
  auto u = fetch::parseURL(text);
  if (u) {
    std::string canon = u->String();
    auto again = fetch::parseURL(canon);
    if (!again) __builtin_trap();
    if (again->Scheme != u->Scheme || again->Hostname() != u->Hostname() ||
        again->Port != u->Port || again->String() != canon) {
      __builtin_trap();
    }
  }
  return 0;
}
