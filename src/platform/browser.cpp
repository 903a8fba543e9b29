#include <cctype>
#include <string_view>

#include "platform/browser.h"
#include "platform/tempdir.h"

namespace ferroglyph::platform {

std::string FileAddress(const std::string& path) {
  // The system's separators as slashes, and a drive letter after a slash of its own.
  auto u8 = PathFromUtf8(path).generic_u8string();
  std::string_view p(reinterpret_cast<const char*>(u8.data()), u8.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = p.starts_with('/') ? "file://" : "file:///";
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace ferroglyph::platform
