/*
 * Reads the /proc/self/exe link, doubling the buffer until the path fits.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/exepath.h"

namespace ferroglyph::platform {

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(Errorf("readlink /proc/self/exe: {}", std::strerror(errno)));
    // readlink cuts a long path without an error, so a completely full buffer is retried: 4096,
    // then 8192.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace ferroglyph::platform
