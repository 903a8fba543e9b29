// Temporary directories: made owner-only under the system's temporary directory, removed with
// everything in them when their owner goes out of scope.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace ferroglyph::platform {

// The system's directory for temporary files: TMPDIR (or /tmp) on POSIX, GetTempPathW on
// Windows.
std::string SystemTempDir();

// A UTF-8 path as the standard library's path type, and back, on every system (a plain
// std::string would be taken in the local code page on Windows).
std::filesystem::path PathFromUtf8(const std::string& path);
std::string Utf8FromPath(const std::filesystem::path& path);

class TempDir {
 public:
  // Creates "<prefix><random>" under SystemTempDir(), owner-only (0700).
  static Result<TempDir> Make(const std::string& prefix);
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace ferroglyph::platform
