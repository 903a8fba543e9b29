#include "keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/secure.h"
#include "platform/files.h"

namespace ferroglyph::keystore {

namespace fs = std::filesystem;

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The directory part of a path, "" when it has none.
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir and any missing parents with mode 0700; says whether the last one was created.
Result<bool> makeDirs(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return false;
  std::string parent = dirOf(dir);
  if (!parent.empty() && parent != dir) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  if (mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && fs::is_directory(dir, ec)) return false;
    return Fail(Errorf("mkdir {}: {}", dir, std::strerror(errno)));
  }
  return true;
}

}  // namespace

Result<std::string> StoreDir() {
  if (auto h = envValue("FERROGLYPH_HOME"); !h.empty()) return h;
  auto home = platform::HomeDir();
  if (!home) return Fail(Wrapf(home.error(), "cannot locate your home directory: {}"));
  return (fs::path(*home) / ".ferroglyph").string();
}

Result<std::string> DefaultIdentityPath() {
  if (auto p = envValue("FERROGLYPH_IDENTITY"); !p.empty()) return p;
  auto dir = StoreDir();
  if (!dir) return dir;
  std::string p = (fs::path(*dir) / "identity.fglykey").string();
  std::string older = (fs::path(*dir) / "identity").string();
  std::error_code ec;
  if (!fs::exists(p, ec) && fs::exists(older, ec)) return older;
  return p;
}

Status restrictToOwner(const std::string& path) { return platform::RestrictToOwner(path); }

Status WriteIdentityFile(const std::string& path, const std::string& text, bool force) {
  std::string dir = dirOf(path);
  if (!dir.empty() && dir != ".") {
    auto created = makeDirs(dir);
    if (!created) return Fail(created.error());
    // Only a directory made here, or the store itself, is narrowed to the owner: a directory
    // the user named that already existed (say /tmp) keeps the rights it had.
    auto store = StoreDir();
    std::error_code ec;
    bool isStore = store && fs::equivalent(dir, *store, ec);
    if (*created || isStore) {
      if (auto r = restrictToOwner(dir); !r) {
        return Fail(Wrapf(r.error(), "securing {1}: {0}", dir));
      }
    }
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(Errorf("{} already exists; pass -force to overwrite it", path));
    return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  }
  // The text may be a private identity: the copy made here is wiped on every path.
  SecureString owned(text + "\n");
  const std::string& line = owned.str();
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(Errorf("write {}: {}", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", path, std::strerror(errno)));
  return restrictToOwner(path);
}

}  // namespace ferroglyph::keystore
