// Environment variables, as UTF-8 text on every system.
#pragma once

#include <optional>
#include <string>

namespace ferroglyph::platform {

// The variable's value (possibly empty), or nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

}  // namespace ferroglyph::platform
