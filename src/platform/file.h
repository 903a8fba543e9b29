// Files: what kind of entry a path names, its size and times, and an open file read or written
// as a stream. Paths are UTF-8 text everywhere in the program; only this layer turns them into
// what the system takes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace ferroglyph::platform {

// The kind of "nothing there": Stat and Lstat wrap it when the path names no entry.
extern const Error ErrNotExist;

enum class FileKind {
  Regular,
  Directory,
  CharDevice,  // a terminal or a device such as the null device
  Fifo,        // a named or anonymous pipe
  Symlink,     // only from Lstat
  Other,       // sockets, block devices
};

struct FileInfo {
  FileKind Kind = FileKind::Other;
  int64_t Size = 0;        // meaningful for regular files only
  int64_t ModSeconds = 0;  // modification time, seconds since 1970-01-01 UTC
  int32_t ModNanos = 0;
};

// The entry a path leads to, following symbolic links. Errors read "stat <path>: <reason>".
Result<FileInfo> Stat(const std::string& path);
// The entry itself: a symbolic link is reported as FileKind::Symlink.
Result<FileInfo> Lstat(const std::string& path);

// Sets a file's access and modification times. Errors read "chtimes <path>: <reason>".
Status SetFileTimes(const std::string& path, int64_t unixSeconds, int32_t nanos);

// Renames from over to, replacing an entry at `to` (a symbolic link there is replaced, never
// followed). Both must be on one file system.
Status RenameReplacing(const std::string& from, const std::string& to);
// Gives the file at `from` the name `to` only if `to` does not exist (an existing `to`, even a
// dangling symbolic link, gives an error wrapping ErrExists). `from` is gone after a success.
Status RenameNoReplace(const std::string& from, const std::string& to);
// Removes a file (not a directory). A missing file is not an error.
Status RemoveFile(const std::string& path);
// Creates one directory with owner-only rights (0700 on POSIX). ErrExists when it is there.
Status MakeDirOwnerOnly(const std::string& path);

// Creates dir and any missing parents owner-only; an existing directory is left as it is. The
// result says whether `dir` itself was created.
Result<bool> MakeDirsOwnerOnly(const std::string& dir);

// When path names one of this process's own open descriptors (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N, or a symbolic link leading to one of those), that descriptor; -1 otherwise,
// and always on Windows. Writing "through" such a name means writing to the descriptor itself,
// never replacing the link.
int DescriptorAlias(const std::string& path);

// Flushes a directory's entries (the names just created or renamed in it) to the storage
// device. Where the system commits a rename itself (Windows, with write-through) it does
// nothing; a file system that cannot flush a directory is not an error.
Status SyncDir(const std::string& dir);

// The kind of "already there", from RenameNoReplace, MakeDirOwnerOnly and File::CreateNew.
extern const Error ErrExists;

// The characters that separate path elements: "/" on POSIX, "\\/" on Windows.
extern const char* const PathSeparators;

// An open file. Reading never asks for the size, so pipes, FIFOs and devices read like files.
// Closed by Close() or by the destructor.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens an existing entry for reading. A directory opens but fails on the first Read.
  static Result<File> OpenRead(const std::string& path);
  // Opens an existing entry for writing without creating or truncating it: for writing through
  // to a device or a pipe.
  static Result<File> OpenWriteExisting(const std::string& path);
  // A duplicate of one of this process's descriptors (see DescriptorAlias), named `path` in
  // messages.
  static Result<File> ForDescriptor(int descriptor, const std::string& path);
  // A duplicate of the process's standard input or standard output, named so in messages
  // (Read and Write pass bytes unchanged on every system).
  static Result<File> StandardInput();
  static Result<File> StandardOutput();
  // Creates a new file for writing, owner-only (0600), failing with ErrExists if the name is
  // taken. A symbolic link at the name counts as taken and is never followed.
  static Result<File> CreateNew(const std::string& path);

  // Reads up to buf.size() bytes; 0 at the end. Errors read "read <path>: <reason>".
  Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of data. Errors read "write <path>: <reason>".
  Status Write(ByteView data);
  // Flushes what was written to the storage device, so that it survives a power cut. Errors
  // read "sync <path>: <reason>".
  Status Sync();
  // Closes the file; errors of a late write show here. Errors read "close <path>: <reason>".
  Status Close();

  bool IsOpen() const { return handle_ != kNone; }
  const std::string& Path() const { return path_; }

 private:
  static constexpr intptr_t kNone = -1;
  File(intptr_t h, std::string path) : handle_(h), path_(std::move(path)) {}
  intptr_t handle_ = kNone;
  std::string path_;
};

}  // namespace ferroglyph::platform
