// Reading command inputs whole and writing outputs without ever leaving half a file.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "base/bytes.h"
#include "base/error.h"

namespace ferroglyph::cli {

inline constexpr int64_t inputCeiling = int64_t{8} << 30;  // 8 GiB

// The whole file; refuses directories and files above the 8 GiB ceiling.
Result<Bytes> readInput(const std::string& path);

// Writes bytes to path with the given mode. Without force an existing path is refused; with it
// the file is replaced. The bytes go to a temporary file beside the target first, so a failure
// leaves neither a partial output nor a changed existing file.
Status writeOutput(const std::string& path, ByteView bytes, bool force, mode_t mode);

// "<path> already exists; pass -force to overwrite it"
Error alreadyExists(const std::string& path);

// Sets a file's access and modification times (Unix seconds and nanoseconds).
Status setFileTimes(const std::string& path, int64_t unixSeconds, int32_t nanos);

// The last element of a path (after the last '/').
std::string baseName(const std::string& path);

}  // namespace ferroglyph::cli
