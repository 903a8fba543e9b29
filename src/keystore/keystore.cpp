#include "keystore/keystore.h"

#include <filesystem>

#include "base/secure.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/safewrite.h"
#include "platform/tempdir.h"

namespace ferroglyph::keystore {

namespace fs = std::filesystem;

namespace {

std::string envValue(const char* name) { return platform::GetEnv(name).value_or(""); }

std::string join(const std::string& dir, const char* name) {
  return platform::Utf8FromPath(platform::PathFromUtf8(dir) / name);
}

}  // namespace

Result<std::string> StoreDir() {
  if (auto h = envValue("FERROGLYPH_HOME"); !h.empty()) return h;
  auto home = platform::HomeDir();
  if (!home) return Fail(Wrapf(home.error(), "cannot locate your home directory: {}"));
  return join(*home, ".ferroglyph");
}

Result<std::string> DefaultIdentityPath() {
  if (auto p = envValue("FERROGLYPH_IDENTITY"); !p.empty()) return p;
  auto dir = StoreDir();
  if (!dir) return dir;
  std::string p = join(*dir, "identity.fglykey");
  std::string older = join(*dir, "identity");
  if (!platform::Stat(p) && platform::Stat(older)) return older;
  return p;
}

Status restrictToOwner(const std::string& path) { return platform::RestrictToOwner(path); }

Status WriteIdentityFile(const std::string& path, const std::string& text, bool force) {
  std::string dir = platform::DirOf(path);
  if (dir != ".") {
    auto created = platform::MakeDirsOwnerOnly(dir);
    if (!created) return Fail(created.error());
    // Only a directory made here, or the store itself, is narrowed to the owner: a directory
    // the user named that already existed (say /tmp) keeps the rights it had.
    auto store = StoreDir();
    std::error_code ec;
    bool isStore =
        store && fs::equivalent(platform::PathFromUtf8(dir), platform::PathFromUtf8(*store), ec);
    if (*created || isStore) {
      if (auto r = restrictToOwner(dir); !r) {
        return Fail(Wrapf(r.error(), "securing {1}: {0}", dir));
      }
    }
  }
  // The text may be a private identity: the copy made here is wiped on every path. It goes
  // through an owner-only temporary file beside the target, created exclusively and renamed
  // into place, so a symbolic link at the name is replaced and its target never written.
  SecureString owned(text + "\n");
  auto kind = platform::WriteFileSafely(path, AsBytes(owned.str()), force);
  if (!kind) return Fail(kind.error());
  // A device or a pipe written through (-out /dev/stdout -force) keeps its own rights.
  if (*kind == platform::WriteKind::WriteThrough) return {};
  return restrictToOwner(path);
}

std::string PublicPathFor(const std::string& identityPath) {
  const size_t sep = identityPath.find_last_of("/\\");
  const size_t dot = identityPath.rfind('.');
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep) &&
      identityPath.substr(dot) == ".fglykey") {
    return identityPath.substr(0, dot) + ".fglypub";
  }
  return identityPath + ".fglypub";
}

}  // namespace ferroglyph::keystore
