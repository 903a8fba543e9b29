// Temporary files and directories of the interface's requests, in the system's temporary
// directory (TMPDIR where set), readable by the current user only from the moment their name
// appears there. Each is removed when its owner goes out of scope, and by an interruption of
// the server (Ctrl-C, SIGTERM) while it exists: they hold uploaded plaintext.
#pragma once

#include <string>

#include "base/error.h"

namespace ferroglyph::webui {

// A new empty file named prefix + a random part + suffix, owner-only, in dir (empty: the
// system's temporary directory).
Result<std::string> createTempFile(const std::string& prefix, const std::string& suffix,
                                   const std::string& dir = "");
// A new directory named prefix + a random part, owner-only.
Result<std::string> createTempDir(const std::string& prefix);

// Removes a path (with its content, for a directory) when it goes out of scope.
class Removal {
 public:
  Removal() = default;
  explicit Removal(std::string path) : path_(std::move(path)) {}
  Removal(Removal&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  Removal& operator=(Removal&& o) noexcept;
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;
  ~Removal() { Run(); }
  // Removes now; later calls do nothing.
  void Run();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ferroglyph::webui
