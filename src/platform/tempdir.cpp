#include "platform/tempdir.h"

#include <fmt/format.h>

#include <exception>
#include <random>
#include <system_error>

#include "platform/file.h"
#include "platform/interrupt.h"

namespace ferroglyph::platform {

std::filesystem::path PathFromUtf8(const std::string& path) {
  std::u8string u(path.begin(), path.end());
  return std::filesystem::path(u);
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

Result<TempDir> TempDir::Make(const std::string& prefix) {
  std::string base = SystemTempDir();
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    uint64_t r = (uint64_t{rd()} << 32) ^ rd();
    std::string dir =
        Utf8FromPath(PathFromUtf8(base) / PathFromUtf8(fmt::format("{}{:012x}", prefix,
                                                                   r & 0xffffffffffffULL)));
    auto st = MakeDirOwnerOnly(dir);
    if (st) {
      // Owned before anything else can fail (the registration allocates): removed if it does.
      TempDir made(std::move(dir));
      RemoveOnInterrupt(made.path_);
      return made;
    }
    if (!st.error().Is(ErrExists) || attempt >= 15) return Fail(st.error());
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Removing allocates (the path, the listing), and memory may be what ran out: a failure is
  // tried again, and never let out of a destructor.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      std::error_code ec;
      std::filesystem::remove_all(PathFromUtf8(path_), ec);
      if (!ec) break;
    } catch (const std::exception&) {
    }
  }
  ForgetOnInterrupt(path_);
}

}  // namespace ferroglyph::platform
