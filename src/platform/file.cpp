/*
 * Creates a directory chain from the top down by recursing to the first parent that exists.
 */
#include "platform/file.h"
#include "platform/safewrite.h"

namespace ferroglyph::platform {

namespace {

bool isDirectory(const std::string& path) {
  auto info = Stat(path);
  return info && info->Kind == FileKind::Directory;
}

}  // namespace

Result<bool> MakeDirsOwnerOnly(const std::string& dir) {
  if (isDirectory(dir)) return false;
  std::string parent = DirOf(dir);
  if (parent != "." && parent != dir) {
    if (auto r = MakeDirsOwnerOnly(parent); !r) return r;
  }
  if (auto st = MakeDirOwnerOnly(dir); !st) {
    // Another process may have created it since the check above; that counts as existing, while a
    // non-directory of that name stays an error.
    if (st.error().Is(ErrExists) && isDirectory(dir)) return false;
    return Fail(st.error());
  }
  return true;
}

}  // namespace ferroglyph::platform
