/*
 * Reads command inputs and secrets into memory in 64 KiB or 4 KiB steps until the end of the file,
 * so pipes work as files do. Ordinary inputs pass through readInputWithInfo, which looks at the
 * entry before opening it; readSecretFile keeps its bytes in wiped storage under a limit its
 * caller sets. Failures come back as errors that name the path where a size limit is passed.
 */
#include "cli/fileio.h"

#include "base/format.h"
#include "platform/memory.h"

namespace ferroglyph::cli {

namespace {

Error aboveCeiling(const std::string& path, int64_t size) {
  return Errorf("{} is {}, above the {} ceiling this build reads into memory", path,
                humanBytes(size), humanBytes(kInputCeiling));
}

}  // namespace

Error alreadyExists(const std::string& path) { return platform::AlreadyExists(path); }

// Trailing separators go first, so with / as a separator "a/b/" gives "b". A path of separators
// alone gives an empty name.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && std::string_view(platform::PathSeparators).find(p.back()) !=
                             std::string_view::npos) {
    p.pop_back();
  }
  auto sep = p.find_last_of(platform::PathSeparators);
  return sep == std::string::npos ? p : p.substr(sep + 1);
}

Result<Input> readInputWithInfo(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) return Fail(info.error());
  if (info->Kind == platform::FileKind::Directory) return Fail(Errorf("{} is a directory", path));
  bool sized = info->Kind == platform::FileKind::Regular;
  if (sized && info->Size > kInputCeiling) return Fail(aboveCeiling(path, info->Size));
  auto f = platform::File::OpenRead(path);
  if (!f) return Fail(f.error());
  Input in{Bytes(), *info};
  if (sized && info->Size > 0) {
    in.Body.reserve(static_cast<size_t>(info->Size));
    // The block is still empty here, so the advice covers the reserved capacity, not the size.
    platform::AdviseLargePages(in.Body.data(), in.Body.capacity());
  }
  // The size is a hint only: the file is read to its end, however long it turns out to be.
  std::vector<uint8_t> buf(size_t{1} << 16);
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Counted before the bytes are added, so the body never grows past the ceiling even when a
    // file lengthens while it is read.
    int64_t total = static_cast<int64_t>(in.Body.size() + *n);
    if (total > kInputCeiling) return Fail(aboveCeiling(path, total));
    in.Body.insert(in.Body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return in;
}

Result<Bytes> readInput(const std::string& path) {
  auto in = readInputWithInfo(path);
  if (!in) return Fail(in.error());
  return std::move(in->Body);
}

Result<SecureString> readSecretFile(const std::string& path, int64_t limit) {
  auto f = platform::File::OpenRead(path);
  if (!f) return Fail(f.error());
  SecureString out;
  // Room for the whole limit up front, so the secret is never copied by a reallocation.
  out.mut().reserve(static_cast<size_t>(limit) + 1);
  uint8_t buf[4096];
  Status st;
  for (;;) {
    auto n = f->Read(buf);
    if (!n) {
      // Leaves the loop instead of returning, so that the wipe of buf below runs on failure too.
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    // A file of exactly limit bytes is accepted.
    if (static_cast<int64_t>(out.size() + *n) > limit) {
      st = Fail(Errorf("{} is larger than {}", path, humanBytes(limit)));
      break;
    }
    out.mut().append(reinterpret_cast<const char*>(buf), *n);
  }
  Wipe(buf, sizeof buf);
  if (!st) return Fail(st.error());
  return out;
}

Status setFileTimes(const std::string& path, int64_t unixSeconds, int32_t nanos) {
  return platform::SetFileTimes(path, unixSeconds, nanos);
}

}  // namespace ferroglyph::cli
