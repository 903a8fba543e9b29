/*
 * Writes output to a temporary file and moves or copies it to its target on commit. create picks
 * the place and opens the file, the caller writes to it, and commit closes and delivers it. A
 * non-empty path_ marks a file this object must still remove, which drop does, also from the
 * destructor.
 */
#include "cli/pending_file.h"

#include <new>

#include "cli/fileio.h"
#include "platform/interrupt.h"
#include "platform/tempdir.h"

namespace ferroglyph::cli {

// Planned with force so that an existing target is not refused yet; commit decides that. The
// "/output" name only points the temporary file at the directory.
std::string besideTarget(const std::string& target) {
  if (target == kStdStream) return platform::SystemTempDir() + "/output";
  auto plan = platform::PlanWrite(target, true);
  return plan && *plan == platform::WriteKind::WriteThrough ? platform::SystemTempDir() + "/output"
                                                            : target;
}

Status PendingFile::create(const std::string& target, const std::string& suffix) {
  target_ = target;
  auto f = platform::CreateTempBeside(besideTarget(target), suffix);
  if (!f) return Fail(f.error());
  file_ = std::move(*f);
  try {
    path_ = file_.Path();
  } catch (const std::bad_alloc&) {
    // Not known to drop() yet: removed here before the exception goes on.
    (void)file_.Close();
    (void)platform::RemoveFile(file_.Path());
    platform::ForgetOnInterrupt(file_.Path());
    throw;
  }
  return {};
}

Result<platform::WriteKind> PendingFile::commit(bool force) {
  Status st = file_.Close();
  if (!st) return Fail(st.error());
  // Dropped before the status is examined, so the temporary file goes whether or not the copy
  // succeeded.
  if (target_ == kStdStream) {
    st = copyToStandardOutput();
    drop();
    if (!st) return Fail(st.error());
    return platform::WriteKind::WriteThrough;
  }
  auto kind = platform::PlanWrite(target_, force);
  if (!kind) return Fail(kind.error());
  const std::string tmp = std::move(path_);
  // A moved-from string has no guaranteed content; clearing it ensures drop() leaves the file to
  // CommitTemp from here on.
  path_.clear();
  if (auto c = platform::CommitTemp(tmp, target_, *kind); !c) return Fail(c.error());
  return *kind;
}

void PendingFile::drop() {
  if (path_.empty()) return;
  (void)file_.Close();
  (void)platform::RemoveFile(path_);
  platform::ForgetOnInterrupt(path_);
  path_.clear();
}

Status PendingFile::copyToStandardOutput() {
  auto out = platform::File::StandardOutput();
  if (!out) return Fail(out.error());
  if (auto st = platform::CopyInto(path_, *out); !st) return st;
  // The close is part of the result, since a write error may surface only then.
  return out->Close();
}

}  // namespace ferroglyph::cli
