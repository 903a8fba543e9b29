#include "platform/safewrite.h"

#include <fmt/format.h>

#include <random>

#include "base/secure.h"
#include "platform/interrupt.h"

namespace ferroglyph::platform {

namespace {

std::string tempName(const std::string& path, const std::string& suffix) {
  std::random_device rd;
  uint64_t r = (uint64_t{rd()} << 32) ^ rd();
  std::string dir = DirOf(path);
  std::string name = fmt::format(".fg-{:012x}{}", r & 0xffffffffffffULL, suffix);
  if (dir == ".") return name;
  if (std::string_view(PathSeparators).find(dir.back()) != std::string_view::npos) {
    return dir + name;
  }
  return dir + PathSeparators[0] + name;
}

// An error about the temporary file, told about the name the user gave.
Error aboutTarget(const Error& e, const std::string& tmp, const std::string& path) {
  std::string msg = e.Message();
  if (auto at = msg.find(tmp); at != std::string::npos) msg.replace(at, tmp.size(), path);
  return Error::Wrap(e, std::move(msg));
}

// The device, pipe or descriptor at path, opened for writing as it is.
Result<File> openThrough(const std::string& path) {
  if (int fd = DescriptorAlias(path); fd >= 0) return File::ForDescriptor(fd, path);
  return File::OpenWriteExisting(path);
}

Status copyThrough(const std::string& from, const std::string& path) {
  auto out = openThrough(path);
  if (!out) return Fail(out.error());
  if (auto st = CopyInto(from, *out); !st) return st;
  return out->Close();
}

// Flushes a finished temporary file to the disk.
Status syncFile(const std::string& tmp) {
  auto f = File::OpenWriteExisting(tmp);
  if (!f) return Fail(f.error());
  if (auto st = f->Sync(); !st) return st;
  return f->Close();
}

}  // namespace

Status CopyInto(const std::string& from, File& out) {
  auto in = File::OpenRead(from);
  if (!in) return Fail(in.error());
  // What passes through may be a plaintext: the buffer is wiped on every way out.
  WipedBytes buf(size_t{1} << 16);
  for (;;) {
    auto n = in->Read(std::span<uint8_t>(buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto st = out.Write(ByteView(buf.data(), *n)); !st) return st;
  }
}

Error AlreadyExists(const std::string& path) {
  return Error::Wrap(ErrExists, fmt::format("{} already exists; pass -force to overwrite it", path));
}

std::string DirOf(const std::string& path) {
  auto sep = path.find_last_of(PathSeparators);
  if (sep == std::string::npos) return ".";
  // Keep the separator of a root ("/", "C:\") so the directory stays the root.
  if (sep == 0 || (sep == 2 && path[1] == ':')) return path.substr(0, sep + 1);
  return path.substr(0, sep);
}

Result<WriteKind> PlanWrite(const std::string& path, bool force) {
  auto entry = Lstat(path);
  if (!entry) {
    if (entry.error().Is(ErrNotExist)) return WriteKind::Create;
    return Fail(entry.error());
  }
  if (!force) return Fail(AlreadyExists(path));
  // /dev/stdout and its kin name one of our own descriptors, whatever it leads to: written to,
  // the link itself never replaced.
  if (DescriptorAlias(path) >= 0) return WriteKind::WriteThrough;
  // What the name leads to decides between writing through and replacing: a symbolic link to
  // a device or a pipe (/dev/stdout) is written through, any other link is replaced.
  auto target = Stat(path);
  if (target && (target->Kind == FileKind::CharDevice || target->Kind == FileKind::Fifo)) {
    return WriteKind::WriteThrough;
  }
  switch (entry->Kind) {
    case FileKind::Regular:
    case FileKind::Symlink:
      return WriteKind::Replace;
    case FileKind::Directory:
      return Fail(Errorf("{} is a directory", path));
    default:
      return Fail(Errorf("{} is neither a file, a device nor a pipe", path));
  }
}

Result<File> CreateTempBeside(const std::string& path, const std::string& suffix) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = tempName(path, suffix);
    auto f = File::CreateNew(tmp);
    if (f) {
      // Until CommitTemp has put it in place. Registering allocates: if memory runs out there,
      // the file is removed before the exception goes on.
      try {
        RemoveOnInterrupt(tmp);
      } catch (...) {
        (void)f->Close();
        (void)RemoveFile(tmp);
        throw;
      }
      return f;
    }
    if (!f.error().Is(ErrExists) || attempt >= 15) {
      // The usual reason is a directory that is not there: named, rather than the file.
      const std::string dir = DirOf(path);
      auto d = Stat(dir);
      if (!d && d.error().Is(ErrNotExist)) {
        return Fail(Error::Wrap(f.error(), fmt::format("cannot write {}: the directory {} does "
                                                       "not exist",
                                                       path, dir)));
      }
      if (d && d->Kind != FileKind::Directory) {
        return Fail(Error::Wrap(f.error(),
                                fmt::format("cannot write {}: {} is not a directory", path, dir)));
      }
      return Fail(aboutTarget(f.error(), tmp, path));
    }
  }
}

Status CommitTemp(const std::string& tmp, const std::string& path, WriteKind kind) {
  // A file that is renamed into place is on the disk first, and its new name after: a power
  // cut then leaves the old state or the new one, never a name with nothing behind it.
  Status st;
  if (kind != WriteKind::WriteThrough) st = syncFile(tmp);
  if (st) {
    switch (kind) {
      case WriteKind::Create:
        st = RenameNoReplace(tmp, path);
        if (!st && st.error().Is(ErrExists)) st = Fail(AlreadyExists(path));
        break;
      case WriteKind::Replace:
        st = RenameReplacing(tmp, path);
        break;
      case WriteKind::WriteThrough:
        st = copyThrough(tmp, path);
        break;
    }
  }
  if (st && kind != WriteKind::WriteThrough) {
    st = SyncDir(DirOf(path));
    // A new name that may not last is taken back, so that the failure reported leaves nothing,
    // as every other failure does. A file replaced cannot be had back: the new one stays.
    if (!st && kind == WriteKind::Create) (void)RemoveFile(path);
  }
  (void)RemoveFile(tmp);
  ForgetOnInterrupt(tmp);
  if (!st) return Fail(aboutTarget(st.error(), tmp, path));
  return {};
}

Result<WriteKind> WriteFileSafely(const std::string& path, ByteView bytes, bool force) {
  auto kind = PlanWrite(path, force);
  if (!kind) return Fail(kind.error());
  if (*kind == WriteKind::WriteThrough) {
    auto out = openThrough(path);
    if (!out) return Fail(out.error());
    if (auto st = out->Write(bytes); !st) return Fail(st.error());
    if (auto st = out->Close(); !st) return Fail(st.error());
    return *kind;
  }
  auto tmp = CreateTempBeside(path);
  if (!tmp) return Fail(tmp.error());
  std::string tmpPath = tmp->Path();
  Status st = tmp->Write(bytes);
  if (st) st = tmp->Close();
  if (!st) {
    (void)tmp->Close();
    (void)RemoveFile(tmpPath);
    return Fail(aboutTarget(st.error(), tmpPath, path));
  }
  if (auto c = CommitTemp(tmpPath, path, *kind); !c) return Fail(c.error());
  return *kind;
}

}  // namespace ferroglyph::platform
