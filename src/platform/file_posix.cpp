/*
 * Implements the file layer on POSIX calls. Failures pass through sysError, which adds the
 * operation and path and marks a missing or existing entry so that callers can test for it. A File
 * owns one descriptor: the opening functions create it, moves hand it over, and Close or the
 * destructor releases it. Interrupted reads, writes and flushes are retried here, so callers do
 * not see EINTR from them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/file.h"

namespace ferroglyph::platform {

const Error ErrNotExist = Error::Kind("file does not exist");
const Error ErrExists = Error::Kind("file already exists");
const char* const PathSeparators = "/";

namespace {

// Takes the error number as an argument so that callers can save errno before another call changes
// it. Only ENOENT and EEXIST get a kind; ENOTDIR, for one, carries just its text.
Error sysError(const char* op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error::Wrap(ErrNotExist, std::move(msg));
  if (err == EEXIST) return Error::Wrap(ErrExists, std::move(msg));
  return Error(std::move(msg));
}

// Sockets and block devices match no branch and keep the default FileKind::Other. A symbolic link
// can show up only through lstat, since stat follows it.
FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  if (S_ISREG(st.st_mode)) {
    fi.Kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    fi.Kind = FileKind::Directory;
  } else if (S_ISCHR(st.st_mode)) {
    fi.Kind = FileKind::CharDevice;
  } else if (S_ISFIFO(st.st_mode)) {
    fi.Kind = FileKind::Fifo;
  } else if (S_ISLNK(st.st_mode)) {
    fi.Kind = FileKind::Symlink;
  }
  fi.Size = static_cast<int64_t>(st.st_size);
  fi.ModSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  fi.ModNanos = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return fi;
}

int fd(intptr_t h) { return static_cast<int>(h); }

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(sysError("stat", path, errno));
  return infoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(sysError("lstat", path, errno));
  return infoOf(st);
}

Status SetFileTimes(const std::string& path, int64_t unixSeconds, int32_t nanos) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(unixSeconds);
  ts[0].tv_nsec = nanos;
  // Access and modification time get the same value. The flags argument of 0 below makes utimensat
  // follow a symbolic link and change its target.
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) {
    return Fail(sysError("chtimes", path, errno));
  }
  return {};
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(sysError("rename", to, errno));
  return {};
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // link() refuses an existing name (a dangling symbolic link included), so a file that
  // appeared meanwhile is never replaced.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  int err = errno;
  // Only codes that can mean "no hard links here" lead to the second attempt. EEXIST skips it and
  // is reported as ErrExists.
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS) {
    // A file system without hard links: the kernel's own no-replace rename, where it has one.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    // The later failure is the one reported, so a name found taken by renameat2 also becomes
    // ErrExists.
    err = errno;
  }
  return Fail(sysError("link", to, err));
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(sysError("remove", path, errno));
  return {};
}

Status MakeDirOwnerOnly(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return Fail(sysError("mkdir", path, errno));
  return {};
}

int DescriptorAlias(const std::string& path) {
  std::string p = path;
  // Follows links one at a time, looking at no more than eight names, so a cycle of links ends in
  // -1. For example /dev/stdout commonly leads to /proc/self/fd/1, which gives 1.
  for (int hop = 0; hop < 8; ++hop) {
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
      // Tested before readlink, because /proc/self/fd/1 is itself a link and following it would
      // lose the number. At most six digits are accepted, which keeps std::stoi within int.
      if (p.starts_with(prefix) && p.size() > prefix.size() && p.size() - prefix.size() <= 6 &&
          p.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
        return std::stoi(p.substr(prefix.size()));
      }
    }
    char buf[4096];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return -1;
    std::string target(buf, static_cast<size_t>(n));
    // A relative target starts from the link's own directory: "/tmp/out" pointing to "x" becomes
    // "/tmp/x", while a bare "out" becomes "x".
    if (target.front() != '/') {
      auto slash = p.find_last_of('/');
      target = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
    }
    p = std::move(target);
  }
  return -1;
}

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) {
  // The source gives up the descriptor, so its destructor cannot close what this object now owns.
  o.handle_ = kNone;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (handle_ != kNone) ::close(fd(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = kNone;
  }
  return *this;
}

File::~File() {
  if (handle_ != kNone) ::close(fd(handle_));
}

Result<File> File::OpenRead(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (f < 0) return Fail(sysError("open", path, errno));
  return File(f, path);
}

Result<File> File::OpenWriteExisting(const std::string& path) {
  int f = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (f < 0) return Fail(sysError("open", path, errno));
  return File(f, path);
}

Result<File> File::ForDescriptor(int descriptor, const std::string& path) {
  // The duplicate is numbered 3 or higher, so it never lands in a standard stream's slot that
  // happens to be closed. Closing the File leaves the original descriptor open.
  int f = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  if (f < 0) return Fail(sysError("open", path, errno));
  return File(f, path);
}

Result<File> File::StandardInput() { return ForDescriptor(STDIN_FILENO, "standard input"); }

Result<File> File::StandardOutput() { return ForDescriptor(STDOUT_FILENO, "standard output"); }

Result<File> File::CreateNew(const std::string& path) {
  // O_EXCL with O_CREAT makes the check for the name and its creation one step.
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (f < 0) return Fail(sysError("open", path, errno));
  return File(f, path);
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(sysError("read", path_, errno));
  }
}

Status File::Write(ByteView data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked, so the loop goes on with the rest. Each call asks for
    // at most 1 GiB: 2.5 GiB needs at least three.
    ssize_t n = ::write(fd(handle_), data.data(), std::min<size_t>(data.size(), size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("write", path_, errno));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status File::Sync() {
  for (;;) {
    if (::fsync(fd(handle_)) == 0) return {};
    if (errno != EINTR) return Fail(sysError("sync", path_, errno));
  }
}

Status SyncDir(const std::string& dir) {
  int f = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return Fail(sysError("sync", dir, errno));
  int rc;
  do {
    rc = ::fsync(f);
  } while (rc != 0 && errno == EINTR);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(f);
  // EINVAL and ENOTSUP are how a file system says it cannot flush a directory.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(sysError("sync", dir, err));
  return {};
}

Status File::Close() {
  if (handle_ == kNone) return {};
  int rc = ::close(fd(handle_));
  // Cleared whatever close returned, so neither a second Close nor the destructor closes a number
  // that may since have been reused.
  handle_ = kNone;
  if (rc != 0 && errno != EINTR) return Fail(sysError("close", path_, errno));
  return {};
}

}  // namespace ferroglyph::platform
