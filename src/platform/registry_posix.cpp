#include "platform/registry.h"

namespace ferroglyph::platform {

// No class registry here: associations are files under the user's data directory.
std::unique_ptr<Registry> UserRegistry() { return nullptr; }

void NotifyAssociationsChanged() {}

}  // namespace ferroglyph::platform
