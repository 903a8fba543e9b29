// The payload block: the plaintext a sealed container carries. One file's bytes, its sanitised
// name, its modification time and length, the body optionally gzip-compressed, and optionally
// a hybrid signature with the signer's public identity.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/bytes.h"
#include "base/error.h"
#include "crypt/header.h"
#include "crypt/identity.h"
#include "crypt/sign.h"
#include "crypt/stream.h"

namespace ferroglyph::container {

inline const Error ErrMalformedPayload = Error::Kind("container: malformed payload");
inline const Error ErrUnsupportedPayload = Error::Kind("container: unsupported payload");

enum Compression : uint8_t {
  CompressionNone = 0,  // body is the file's bytes
  CompressionGzip = 1,  // body is a gzip stream of the file's bytes
};

// Points in time are whole seconds in UTC; callers floor finer times (std::chrono::floor).
using Time = std::chrono::sys_seconds;
// 0001-01-01T00:00:00Z, the time stored when none is supplied.
inline constexpr Time ZeroTime{std::chrono::seconds{-62135596800}};

inline constexpr size_t kMaxNameSize = 1024;
inline constexpr uint64_t kMaxDeclaredSize = uint64_t{1} << 40;
inline constexpr size_t kPrefixSize = 9;
inline constexpr size_t kFixedSize = 33;  // prefix, time, size and body length
inline constexpr size_t kSignatureTrailerSize = 3200 + 3373;

struct Metadata {
  std::string Name;             // sanitised, at most 1024 bytes
  Time ModTime = ZeroTime;
  uint64_t Size = 0;            // length before compression
  container::Compression Compression = CompressionNone;
};

struct PackOptions : Metadata {
  const crypt::PrivateIdentity* Signer = nullptr;  // signs the block when present
  crypt::Digest RecipientFingerprint{};  // recipient's fingerprint, or zeros for a passphrase
  // ML-DSA's hedging bytes for tests that compare two signed blocks; fresh ones when null.
  const crypt::SigningRandom* SigningRandom = nullptr;
};

struct Payload : Metadata {
  Bytes Body;
  std::optional<crypt::PublicIdentity> Signer;  // present when a signature verified
};

// The Windows device names that cannot be used as file names.
inline const std::unordered_set<std::string_view> ReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com0", "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt0", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

// Builds a block from a file's bytes. Errors come only from compression and signing.
Result<Bytes> PackWith(ByteView body, const PackOptions& options);

// Checks a block, verifies its signature against the recipient fingerprint, decompresses the
// body and gives the file with its metadata.
Result<Payload> Open(ByteView block, const crypt::Digest& recipientFingerprint);

// A name that is safe as a single file name on Windows; "payload.bin" when none can be made.
std::string SanitiseName(std::string_view name);

// gzip at the best compression, with an empty header. Independent stretches are compressed
// in parallel into one member.
Result<Bytes> gzipCompress(ByteView data);
// The same member appended to `out`.
Status gzipAppend(ByteView data, Bytes& out);
// Compression gives up early: when the input is longer than this and its first kGzipProbe
// bytes, compressed with the member's header and trailer, do not come out shorter, the body
// is stored as it is without compressing the rest. A cheap estimate of what deflate could save
// in those bytes comes first, and gives up without deflating them when it finds almost nothing:
// no 16 KiB block saving 1/128 of its bytes, and not 1/256 of the whole.
inline constexpr size_t kGzipProbe = size_t{2} << 20;
// The compressor cuts its input into stretches of this many bytes, deflated on separate
// threads, each primed with the 32 KiB before it; the streamed form reads them a group of
// kGzipGroup bytes at a time after the probe.
inline constexpr size_t kGzipStretch = size_t{512} << 10;
inline constexpr size_t kGzipGroup = size_t{4} << 20;
// The member gzipAppend makes of `size` bytes read from `in`, handed to `out` as it is made;
// gives its length. Gives no length and writes nothing when the probe above does not shrink.
Result<std::optional<uint64_t>> gzipStream(const crypt::ReadFn& in, uint64_t size,
                                           const crypt::WriteFn& out);
// Inflates a gzip stream (concatenated members read as one), never producing more than
// size + 1 bytes; an error when more than `size` bytes come out.
Result<Bytes> gzipDecompress(ByteView data, uint64_t size);

}  // namespace ferroglyph::container
