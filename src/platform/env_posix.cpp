/*
 * Wraps the C library's environment calls, turning a failure's errno into an error text.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"

namespace ferroglyph::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer.
  return std::string(v);
}

Status SetEnv(const std::string& name, const std::string& value) {
  // The 1 makes setenv overwrite an existing value.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return Fail(Errorf("setenv {}: {}", name, std::strerror(errno)));
  }
  return {};
}

Status UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) {
    return Fail(Errorf("unsetenv {}: {}", name, std::strerror(errno)));
  }
  return {};
}

}  // namespace ferroglyph::platform
