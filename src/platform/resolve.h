// Name resolution through the system resolver.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ferroglyph::platform {

// Every IP address of `host`, IPv4 and IPv6, in the order the resolver gives them: 4 bytes for
// IPv4, 16 for IPv6. An address literal resolves to itself. With literalsOnly the resolver is
// never asked about names (no network traffic): anything but a literal fails.
Result<std::vector<Bytes>> ResolveHost(const std::string& host, bool literalsOnly = false);

}  // namespace ferroglyph::platform
