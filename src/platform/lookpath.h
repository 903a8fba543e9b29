// The system's own lookup of an executable on the search path (PATH).
#pragma once

#include <optional>
#include <string>

namespace ferroglyph::platform {

// The suffix of executable files: ".exe" on Windows, empty elsewhere.
extern const char* const ExeSuffix;

// Looks the file name `file` up in the directories of PATH, in order, and returns the path of
// the first executable entry of that name. Only absolute entries of PATH are searched: an empty
// or relative entry would resolve through the current directory, and is skipped. A name that
// contains a directory separator is not looked up.
std::optional<std::string> LookPath(const std::string& file);

}  // namespace ferroglyph::platform
