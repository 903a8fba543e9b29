/*
 * Creates temporary files and directories under random names and deletes them again. Both creators
 * try a name exclusively and draw a fresh one only when it is taken; another error ends the
 * attempt at once. Each path returned is already on the interrupt list, and a caller hands it to a
 * Removal, which deletes it and takes it off that list.
 */
#include "webui/tempfiles.h"

#include <filesystem>

#include "base/bytes.h"
#include "crypt/random.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/tempdir.h"

namespace ferroglyph::webui {

namespace fs = std::filesystem;

namespace {

Result<std::string> randomPart() {
  std::array<uint8_t, 8> b{};
  if (auto st = crypt::fillRandom({b}); !st) return Fail(st.error());
  return HexEncode(b);
}

std::string join(const std::string& dir, const std::string& name) {
  return platform::Utf8FromPath(platform::PathFromUtf8(dir) / platform::PathFromUtf8(name));
}

}  // namespace

Result<std::string> createTempDir(const std::string& prefix) {
  std::string base = platform::SystemTempDir();
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto r = randomPart();
    if (!r) return Fail(r.error());
    std::string path = join(base, prefix + *r);
    auto st = platform::MakeDirOwnerOnly(path);
    if (st) {
      platform::RemoveOnInterrupt(path);
      return path;
    }
    if (!st.error().Is(platform::ErrExists)) return Fail(st.error());
  }
  return Fail(Errorf("creating a temporary directory in {}: no free name", base));
}

// Created exclusively and owner-only in one step; a name already taken, even by a symbolic
// link, is never reused.
Result<std::string> createTempFile(const std::string& prefix, const std::string& suffix,
                                   const std::string& dir) {
  std::string base = dir.empty() ? platform::SystemTempDir() : dir;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto r = randomPart();
    if (!r) return Fail(r.error());
    std::string path = join(base, prefix + *r + suffix);
    auto f = platform::File::CreateNew(path);
    if (!f) {
      if (f.error().Is(platform::ErrExists)) continue;
      return Fail(f.error());
    }
    // Registered before anything is written into it: uploads are plaintext.
    platform::RemoveOnInterrupt(path);
    if (auto st = f->Close(); !st) {
      (void)platform::RemoveFile(path);
      // Taken off the list by hand, since no Removal owns the path yet.
      platform::ForgetOnInterrupt(path);
      return Fail(st.error());
    }
    return path;
  }
  return Fail(Errorf("creating a temporary file in {}: no free name", base));
}

Removal& Removal::operator=(Removal&& o) noexcept {
  if (this != &o) {
    // The path held so far is deleted first; overwriting it would leave it on disk without an
    // owner.
    Run();
    path_ = std::move(o.path_);
    // A moved-from string has an unspecified value; clearing it keeps the source's destructor from
    // deleting the path now owned here.
    o.path_.clear();
  }
  return *this;
}

void Removal::Run() {
  if (path_.empty()) return;
  std::error_code ec;
  // Failure is reported through ec, not by an exception, because the destructor runs this.
  fs::remove_all(platform::PathFromUtf8(path_), ec);
  platform::ForgetOnInterrupt(path_);
  path_.clear();
}

}  // namespace ferroglyph::webui
