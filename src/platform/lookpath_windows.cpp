/*
 * Walks PATH's semicolon-separated entries in order and returns the first existing non-directory
 * of the given name. No suffix is added, so the name must already carry its extension.
 */
#include <string_view>

#include "platform/env.h"
#include "platform/lookpath.h"
#include "platform/windows_text.h"

namespace ferroglyph::platform {

const char* const ExeSuffix = ".exe";

namespace {

// "C:\..." or "\\server\share\...": an entry that does not depend on the current directory or
// the current drive.
bool isAbsolute(std::string_view dir) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // "C:tools" fails here: its third character is no separator, and it would resolve against the
  // current directory of drive C.
  if (dir.size() >= 3 && dir[1] == ':' && sep(dir[2])) return true;
  return dir.size() >= 2 && sep(dir[0]) && sep(dir[1]);
}

}  // namespace

std::optional<std::string> LookPath(const std::string& file) {
  if (file.empty() || file.find_first_of("\\/:") != std::string::npos) return std::nullopt;
  auto path = GetEnv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (true) {
    size_t semi = rest.find(';');
    std::string_view dir = rest.substr(0, semi);
    // Quotes around an entry are not part of the directory name. The size test keeps a lone quote
    // from counting as both ends.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (isAbsolute(dir)) {
      std::string candidate(dir);
      if (candidate.back() != '\\' && candidate.back() != '/') candidate += '\\';
      candidate += file;
      DWORD a = GetFileAttributesW(win::Wide(candidate).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

}  // namespace ferroglyph::platform
