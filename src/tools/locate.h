// Finding the outside programs the system drives (FFmpeg, ffprobe, yt-dlp): first on the search
// path, then in fixed install directories, then in the directories matched by glob patterns.
// Nothing is cached; every call reads the environment and the file system afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/toolplaces.h"

namespace ferroglyph::tools {

// The kind of every NotFoundError: "not installed".
extern const Error ErrNotInstalled;

// A place list: the directories and the glob patterns searched besides the search path.
struct Places {
  std::vector<std::string> Dirs;
  std::vector<std::string> Patterns;
};

// A tool found nowhere.
struct NotFoundError {
  std::string Name;   // the file searched for, executable suffix included
  std::string Where;  // every place searched besides the search path, as one text

  // "<Name> not installed: looked in PATH and <Where>".
  std::string Error() const;
  // True exactly when target is ErrNotInstalled.
  bool Is(const ferroglyph::Error& target) const;
  // The same message as an error value, which Is(ErrNotInstalled).
  ferroglyph::Error AsError() const;
};

template <class T>
using LocateResult = Expected<T, NotFoundError>;

// Looks for the bare tool name `name` (the platform's executable suffix is appended) on the
// search path, then in `dirs` in order, then in the directories that `patterns` match (in
// lexical order at each level; a malformed pattern is skipped). The result is the path of the
// first hit.
LocateResult<std::string> Locate(const std::string& name, const std::vector<std::string>& dirs,
                                 const std::vector<std::string>& patterns);

// join(dir, file) when an entry of that name exists there and is not a directory; nullopt
// otherwise, and always for an empty dir. Execute permission is not tested; file system errors
// count as a miss.
std::optional<std::string> ExecutableIn(const std::string& dir, const std::string& file);

// The Where text: the directories joined with ", ", then the patterns, unexpanded, the same way.
std::string whereText(const std::vector<std::string>& dirs,
                      const std::vector<std::string>& patterns);

// Joins path elements with the platform's separator, dropping empty elements, and cleans the
// result (no doubled separators, no "." elements, ".." resolved where it can be).
std::string joinPath(const std::vector<std::string>& elems);

// joinPath of base and rest, or the empty text when base is empty: a place built from an unset
// environment variable must not turn into a path relative to the current directory.
std::string under(const std::string& base, const std::vector<std::string>& rest);

// The value of an environment variable; empty when unset.
std::string getEnv(const char* name);

// The place list of a tool, built from the system's install places and the environment now:
// each place under a variable that is unset or empty is left out.
Places placesFrom(const platform::ToolPlaceList& list);

// Expands a glob pattern ('*', '?', '[...]' classes with '^' or '!' negation and ranges,
// backslash escapes where backslash is not the separator) to the existing paths it matches, in
// lexical order at each directory level. A malformed pattern gives no match.
std::vector<std::string> glob(const std::string& pattern);

// Whether `name` matches the single-element pattern; nullopt when the pattern is malformed.
std::optional<bool> matchName(std::string_view pattern, std::string_view name);

}  // namespace ferroglyph::tools
