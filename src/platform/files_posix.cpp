/*
 * Finds the home directory and narrows a path's mode to its owner; failures come back as error
 * values, and the functions share no state.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace ferroglyph::platform {

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 even when the user has no entry, so found must be tested too.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    return Fail(Errorf("$HOME is not defined"));
  }
  return std::string(pw.pw_dir);
}

Status RestrictToOwner(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("stat {}: {}", path, std::strerror(errno)));
  }
  // Root may chmod anyone's file, so a successful chmod would not prove ownership.
  if (st.st_uid != geteuid()) {
    return Fail(Errorf("{} belongs to user {}, not to the current user {}", path, st.st_uid,
                       geteuid()));
  }
  mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (chmod(path.c_str(), mode) != 0) {
    return Fail(Errorf("chmod {}: {}", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace ferroglyph::platform
