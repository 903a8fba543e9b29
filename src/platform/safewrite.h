// The one way the program writes a file. A new file, or a regular file or symbolic link that
// is replaced, is written to a temporary file beside its name first and then renamed into place,
// so no reader ever sees half of it, a failure leaves nothing behind, and a symbolic link at the
// name is replaced rather than followed. A character device or a pipe already at the name (the
// null device, a terminal, a FIFO) is written through instead: nothing else can be meant there.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/file.h"

namespace ferroglyph::platform {

// How an output gets to its name.
enum class WriteKind {
  Create,        // nothing there: a temporary file, then a rename that never replaces
  Replace,       // a regular file or a symbolic link there, and force: a temporary file, renamed over it
  WriteThrough,  // a character device, a pipe or one of our descriptors (/dev/stdout) there, and
                 // force: opened and written as it is
};

// "<path> already exists; pass -force to overwrite it", wrapping ErrExists.
Error AlreadyExists(const std::string& path);

// Decides how `path` will be written. Without force anything at the name is refused with
// AlreadyExists; with force a directory, and any entry that is neither a file, a symbolic link,
// a character device nor a pipe, is refused.
Result<WriteKind> PlanWrite(const std::string& path, bool force);

// The directory part of a path, "." when it has none.
std::string DirOf(const std::string& path);

// Creates an empty owner-only file with a short random name (".fg-", twelve hex digits, then
// `suffix`) in the directory of `path`, so the final rename stays on one file system and a long
// name at `path` never pushes the temporary one over the file system's limit. A tool that picks
// its output format by the name's extension is given that extension as the suffix.
Result<File> CreateTempBeside(const std::string& path, const std::string& suffix = ".tmp");

// Moves a finished temporary file to `path` as `kind` says: Create refuses a name that was
// taken meanwhile (AlreadyExists), Replace renames over it, WriteThrough copies the bytes into
// the device or pipe and removes the temporary file. The temporary file is gone afterwards
// whatever the outcome.
Status CommitTemp(const std::string& tmp, const std::string& path, WriteKind kind);

// Copies the file at `from` into out (a device, a pipe, standard output), leaving out open.
Status CopyInto(const std::string& from, File& out);

// Writes bytes to path by the rule above; the result says which way it went (a caller sets
// times or rights only on a file it created or replaced, never on a device).
Result<WriteKind> WriteFileSafely(const std::string& path, ByteView bytes, bool force);

}  // namespace ferroglyph::platform
