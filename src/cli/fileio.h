// Reading command inputs whole (files, pipes and FIFOs alike, never sized by seeking) and
// writing outputs by the one safe rule of platform/safewrite.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "platform/file.h"
#include "platform/safewrite.h"

namespace ferroglyph::cli {

// The name that stands for standard input or standard output in -in and -out.
inline constexpr std::string_view kStdStream = "-";

inline constexpr int64_t kInputCeiling = int64_t{8} << 30;  // 8 GiB
// Passphrase files and identity texts are small; anything longer is not one.
inline constexpr int64_t kSecretFileLimit = int64_t{1} << 20;  // 1 MiB

// A command input read whole, with what is known about where it came from.
struct Input {
  Bytes Body;
  platform::FileInfo Info;  // the entry the path led to (a FIFO reports no useful size)
};

// The whole input; refuses directories and inputs above the 8 GiB ceiling, whether a regular
// file says so up front or a pipe runs past it.
Result<Input> readInputWithInfo(const std::string& path);
Result<Bytes> readInput(const std::string& path);

// A small text file read whole as a secret, up to `limit` bytes; longer gives
// "<path> is larger than <limit in human form>". A directory fails at its first read.
Result<SecureString> readSecretFile(const std::string& path, int64_t limit);

// "<path> already exists; pass -force to overwrite it"
Error alreadyExists(const std::string& path);

// Sets a file's access and modification times (Unix seconds and nanoseconds).
Status setFileTimes(const std::string& path, int64_t unixSeconds, int32_t nanos);

// The last element of a path (after the last separator).
std::string baseName(const std::string& path);

}  // namespace ferroglyph::cli
