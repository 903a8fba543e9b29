#include <string_view>

#include "base/format.h"
#include "platform/browser.h"
#include "platform/tempdir.h"

namespace ferroglyph::platform {

std::string FileAddress(const std::string& path) {
  // The system's separators as slashes, and a drive letter after a slash of its own.
  auto u8 = PathFromUtf8(path).generic_u8string();
  std::string_view p(reinterpret_cast<const char*>(u8.data()), u8.size());
  return (p.starts_with('/') ? "file://" : "file:///") + PercentEscape(p, "/:");
}

}  // namespace ferroglyph::platform
