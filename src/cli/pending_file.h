// A temporary file that an output is written to before it is put in place, so a failure
// leaves nothing at the output's name or beside it.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/file.h"
#include "platform/safewrite.h"

namespace ferroglyph::cli {

// Where a temporary file for `target` goes (see PendingFile).
std::string besideTarget(const std::string& target);

// A temporary file that becomes `target` when committed and is removed otherwise. It lies
// beside the target, on the same file system, except when the target is a device, a pipe or
// standard output ("-"): then it lies in the system's temporary directory and is copied
// through on commit.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() { drop(); }

  // `suffix` ends the temporary name: a tool that picks its output's format by the name's
  // extension is given the target's.
  Status create(const std::string& target, const std::string& suffix = ".tmp");
  bool open() const { return !path_.empty(); }
  platform::File& file() { return file_; }
  const std::string& path() const { return path_; }

  // Closes the file and puts it at the target by the safe rule (refusing an existing target
  // without force); gives how it went there.
  Result<platform::WriteKind> commit(bool force);

  void drop();

 private:
  Status copyToStandardOutput();

  std::string target_;
  std::string path_;
  platform::File file_;
};

}  // namespace ferroglyph::cli
