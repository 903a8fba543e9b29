/*
 * Walks PATH from left to right and returns the first match the process may execute, reading the
 * environment afresh on each call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/lookpath.h"

namespace ferroglyph::platform {

const char* const ExeSuffix = "";

std::optional<std::string> LookPath(const std::string& file) {
  if (file.empty() || file.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += file;
      struct stat st {};
      // AT_EACCESS checks the effective ids, as exec does; directories are excluded because their
      // execute bit means search permission.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    // Tested after the search, so the last entry, with no colon behind it, is still tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace ferroglyph::platform
