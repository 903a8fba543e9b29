#include "cli/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/format.h"
#include "platform/memory.h"

namespace ferroglyph::cli {

namespace {

Error sysError(const char* op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string dirPart(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, ByteView bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Error alreadyExists(const std::string& path) {
  return Errorf("{} already exists; pass -force to overwrite it", path);
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Result<Bytes> readInput(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(sysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("{} is a directory", path));
  if (st.st_size > inputCeiling) {
    return Fail(Errorf("{} is {}, above the {} ceiling this build reads into memory", path,
                       humanBytes(st.st_size), humanBytes(inputCeiling)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  Bytes out;
  out.reserve(static_cast<size_t>(st.st_size));
  platform::AdviseLargePages(out.data(), out.capacity());
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(sysError("read", path, e));
    }
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > inputCeiling) {
      ::close(fd);
      return Fail(Errorf("{} is {}, above the {} ceiling this build reads into memory", path,
                         humanBytes(static_cast<int64_t>(out.size()) + n),
                         humanBytes(inputCeiling)));
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Status writeOutput(const std::string& path, ByteView bytes, bool force, mode_t mode) {
  struct stat st {};
  if (!force && ::lstat(path.c_str(), &st) == 0) return Fail(alreadyExists(path));

  // A temporary file beside the target, so the final step is a rename on one file system.
  std::string dir = dirPart(path);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.{:08x}.part", dir, baseName(path), rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(sysError("open", path, errno));
  }
  if (fd < 0) return Fail(sysError("open", path, EEXIST));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (auto r = writeAll(fd, bytes, path); !r) {
    ::close(fd);
    cleanup();
    return r;
  }
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
    int e = errno;
    cleanup();
    return Fail(sysError("close", path, e));
  }
  if (force) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      cleanup();
      return Fail(sysError("rename", path, e));
    }
    return {};
  }
  // link() fails when the target exists, so a file that appeared meanwhile is never replaced.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) {
      // A file system without hard links: check, then rename.
      if (::lstat(path.c_str(), &st) == 0) {
        e = EEXIST;
      } else if (::rename(tmp.c_str(), path.c_str()) == 0) {
        return {};
      } else {
        e = errno;
      }
    }
    cleanup();
    if (e == EEXIST) return Fail(alreadyExists(path));
    return Fail(sysError("link", path, e));
  }
  cleanup();
  return {};
}

Status setFileTimes(const std::string& path, int64_t unixSeconds, int32_t nanos) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(unixSeconds);
  ts[0].tv_nsec = nanos;
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return Fail(sysError("chtimes", path, errno));
  return {};
}

}  // namespace ferroglyph::cli
