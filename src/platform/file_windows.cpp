/*
 * Implements the file layer on Win32 calls, with paths widened to UTF-16 at each call. Failures go
 * through sysError, which folds several system codes into the two kinds callers test for. Stat and
 * Lstat share one routine that opens the entry and asks the handle about it. A File keeps its
 * HANDLE as an integer with -1 for none, the same value as INVALID_HANDLE_VALUE, and closes it
 * once however often it is moved. New files and directories get their access rights at creation,
 * from win::OwnerOnlySecurity.
 */
#include <fmt/format.h>

#include <algorithm>

#include "platform/file.h"
#include "platform/windows_text.h"
#include "platform/windows_user.h"

namespace ferroglyph::platform {

const Error ErrNotExist = Error::Kind("file does not exist");
const Error ErrExists = Error::Kind("file already exists");
const char* const PathSeparators = "\\/";

namespace {

using win::Wide;

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000LL;

Error sysError(const char* op, const std::string& path, DWORD err) {
  std::string msg = fmt::format("{} {}: {}", op, path, win::ErrorText(err));
  // A missing last element and a missing parent directory have separate codes here; both mean that
  // the path names nothing.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return Error::Wrap(ErrNotExist, std::move(msg));
  }
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
    return Error::Wrap(ErrExists, std::move(msg));
  }
  return Error(std::move(msg));
}

HANDLE h(intptr_t v) { return reinterpret_cast<HANDLE>(v); }

Result<FileInfo> statImpl(const std::string& path, bool follow, const char* op) {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself instead of its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE f = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(sysError(op, path, GetLastError()));
  FileInfo fi;
  // Devices and pipes are settled by type alone, and their size and times stay 0.
  DWORD type = GetFileType(f);
  if (type == FILE_TYPE_CHAR) {
    fi.Kind = FileKind::CharDevice;
  } else if (type == FILE_TYPE_PIPE) {
    fi.Kind = FileKind::Fifo;
  } else {
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!GetFileInformationByHandle(f, &bi)) {
      DWORD err = GetLastError();
      CloseHandle(f);
      return Fail(sysError(op, path, err));
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    bool link = false;
    // Not every reparse point is a link. Only symbolic links and mount points (junctions) are
    // reported as such; other tags fall through to the directory or regular file test.
    if (!follow && (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        GetFileInformationByHandleEx(f, FileAttributeTagInfo, &tag, sizeof tag)) {
      link = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
    }
    if (link) {
      fi.Kind = FileKind::Symlink;
    } else if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      fi.Kind = FileKind::Directory;
    } else {
      fi.Kind = FileKind::Regular;
    }
    // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296. Widening before the
    // shift keeps the high half.
    fi.Size = static_cast<int64_t>((uint64_t{bi.nFileSizeHigh} << 32) | bi.nFileSizeLow);
    int64_t ticks = static_cast<int64_t>((uint64_t{bi.ftLastWriteTime.dwHighDateTime} << 32) |
                                         bi.ftLastWriteTime.dwLowDateTime) -
                    kEpochTicks;
    int64_t secs = ticks / 10000000;
    int64_t rest = ticks % 10000000;
    // Division rounds toward zero, so a time before 1970 needs a correction to keep the
    // nanoseconds positive. For ticks = -1, secs is 0 and rest is -1; they become -1 and 9999999,
    // stored as 999999900 ns.
    if (rest < 0) {
      rest += 10000000;
      --secs;
    }
    fi.ModSeconds = secs;
    fi.ModNanos = static_cast<int32_t>(rest * 100);
  }
  CloseHandle(f);
  return fi;
}

bool isDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) { return statImpl(path, true, "stat"); }
Result<FileInfo> Lstat(const std::string& path) { return statImpl(path, false, "lstat"); }

Status SetFileTimes(const std::string& path, int64_t unixSeconds, int32_t nanos) {
  HANDLE f = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(sysError("chtimes", path, GetLastError()));
  // A tick is 100 ns, so the last two digits of nanos are dropped: 1 second and 250 ns give
  // 10000002 ticks past the 1970 mark.
  uint64_t ticks = static_cast<uint64_t>(unixSeconds * 10000000 + nanos / 100 + kEpochTicks);
  FILETIME ft{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  // The null leaves the creation time alone; access and modification time get the same value.
  BOOL ok = SetFileTime(f, nullptr, &ft, &ft);
  // Read before CloseHandle, which could replace the code.
  DWORD err = GetLastError();
  CloseHandle(f);
  if (!ok) return Fail(sysError("chtimes", path, err));
  return {};
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into a
  // copy and a delete.
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(sysError("rename", to, GetLastError()));
  }
  return {};
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Fail(sysError("rename", to, GetLastError()));
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Wide(path).c_str())) {
    DWORD err = GetLastError();
    // A file that is already gone, or whose directory is, counts as removed.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return Fail(sysError("remove", path, err));
    }
  }
  return {};
}

Status MakeDirOwnerOnly(const std::string& path) {
  // The rights are passed to the creating call itself, so the directory never exists with wider
  // ones. If they cannot be built, nothing is created.
  auto sa = win::OwnerOnlySecurity(true);
  if (!sa) return Fail(Wrapf(sa.error(), "mkdir {1}: {0}", path));
  if (!CreateDirectoryW(Wide(path).c_str(), sa->Attributes())) {
    return Fail(sysError("mkdir", path, GetLastError()));
  }
  return {};
}

// Windows has no names for a process's own handles in the file system.
int DescriptorAlias(const std::string&) { return -1; }

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) {
  // Without this both objects would close the same handle.
  o.handle_ = kNone;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed before the new one is taken over, and an error from that
    // close is dropped. Call Close first where a late write error matters.
    if (handle_ != kNone) CloseHandle(h(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = kNone;
  }
  return *this;
}

File::~File() {
  if (handle_ != kNone) CloseHandle(h(handle_));
}

Result<File> File::OpenRead(const std::string& path) {
  HANDLE f = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // Windows refuses to open a directory as a file; say what POSIX says at the first read.
    if (isDirectory(path)) return Fail(Errorf("read {}: Is a directory", path));
    return Fail(sysError("open", path, err));
  }
  return File(reinterpret_cast<intptr_t>(f), path);
}

Result<File> File::OpenWriteExisting(const std::string& path) {
  // FILE_SHARE_DELETE is absent, unlike in OpenRead, so others cannot delete or rename the entry
  // while it is open.
  HANDLE f = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(sysError("open", path, GetLastError()));
  return File(reinterpret_cast<intptr_t>(f), path);
}

// Matches DescriptorAlias, which returns -1 here for every path.
Result<File> File::ForDescriptor(int, const std::string& path) {
  return Fail(Errorf("open {}: not a file name on this system", path));
}

namespace {

// A duplicate of one of the process's standard handles.
Result<intptr_t> standardHandle(DWORD which, const std::string& name) {
  HANDLE std = GetStdHandle(which);
  HANDLE dup = nullptr;
  if (std == nullptr || std == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), std, GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return Fail(sysError("open", name, GetLastError()));
  }
  return reinterpret_cast<intptr_t>(dup);
}

}  // namespace

// The File owns a duplicate, so closing it leaves the process's own standard input open.
Result<File> File::StandardInput() {
  auto h = standardHandle(STD_INPUT_HANDLE, "standard input");
  if (!h) return Fail(h.error());
  return File(*h, "standard input");
}

Result<File> File::StandardOutput() {
  auto h = standardHandle(STD_OUTPUT_HANDLE, "standard output");
  if (!h) return Fail(h.error());
  return File(*h, "standard output");
}

Result<File> File::CreateNew(const std::string& path) {
  auto sa = win::OwnerOnlySecurity(false);
  if (!sa) return Fail(Wrapf(sa.error(), "open {1}: {0}", path));
  // CREATE_NEW fails if the name exists, which sysError turns into ErrExists. Sharing delete
  // access lets the file be renamed or removed while it is still open.
  HANDLE f = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         sa->Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(sysError("open", path, GetLastError()));
  return File(reinterpret_cast<intptr_t>(f), path);
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  // ReadFile takes a 32-bit count. Without the cap a buffer of exactly 4 GiB would ask for 0
  // bytes, and the result would look like the end of the input. An empty buf returns 0 as well, so
  // 0 means the end only for a non-empty one.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), size_t{1} << 30));
  DWORD got = 0;
  if (!ReadFile(h(handle_), buf.data(), want, &got, nullptr)) {
    DWORD err = GetLastError();
    // The writer of a pipe went away, or the end of the file: the end of the input.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(sysError("read", path_, err));
  }
  return static_cast<size_t>(got);
}

Status File::Write(ByteView data) {
  while (!data.empty()) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), size_t{1} << 30));
    DWORD put = 0;
    if (!WriteFile(h(handle_), data.data(), want, &put, nullptr)) {
      return Fail(sysError("write", path_, GetLastError()));
    }
    // Moves on by what was really written, so a short write continues with the rest. Empty data
    // makes no call at all.
    data = data.subspan(put);
  }
  return {};
}

Status File::Sync() {
  if (!FlushFileBuffers(h(handle_))) return Fail(sysError("sync", path_, GetLastError()));
  return {};
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
Status SyncDir(const std::string&) { return {}; }

Status File::Close() {
  if (handle_ == kNone) return {};
  BOOL ok = CloseHandle(h(handle_));
  // Cleared even when the close failed, so a repeated Close returns success and the destructor
  // does nothing.
  handle_ = kNone;
  if (!ok) return Fail(sysError("close", path_, GetLastError()));
  return {};
}

}  // namespace ferroglyph::platform
