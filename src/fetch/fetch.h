// Downloading a video through yt-dlp: the address is checked first (https only, and a host that
// resolves to public addresses alone, so the program cannot be pointed at the machine itself or
// its local network); yt-dlp then writes the video into a directory the caller provides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/process.h"
#include "tools/locate.h"

namespace ferroglyph::fetch {

// "fetch: yt-dlp not found".
extern const Error ErrYtdlpNotFound;

// Locate of "yt-dlp" with the yt-dlp places; a tool found nowhere gives an error that wraps
// ErrYtdlpNotFound: "fetch: yt-dlp not found: looked in PATH and <places>".
Result<std::string> Find();
// Where yt-dlp is installed besides the search path.
tools::Places ytdlpPlaces();

// A parsed absolute address. The parts are kept as written (escapes validated, not decoded),
// except the scheme, which is in lower case.
struct URL {
  std::string Scheme;
  bool HasAuthority = false;  // "//" followed the scheme
  bool HasUserinfo = false;
  std::string Userinfo;
  std::string Host;  // as written, with the brackets of an IPv6 literal, without the port
  bool HasPort = false;
  std::string Port;  // digits, possibly none
  std::string Path;
  bool HasQuery = false;
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;

  // The host without brackets (an IPv6 zone "%25x" becomes "%x").
  std::string Hostname() const;
  // The canonical text: characters that may not appear in an address are percent-escaped.
  std::string String() const;
};

// Parses an address with the generic syntax scheme:[//[userinfo@]host[:port]]path[?query]
// [#fragment]. Stricter than the syntax in one place: a host name may hold only ASCII letters,
// digits, '-', '.', '_' and '~' (an IPv6 literal only its own characters), so that the name
// checked here is the name any other parser of the address sees.
Result<URL> parseURL(std::string_view raw);

// Resolves a host to its addresses (4 or 16 bytes each).
using Resolver = std::function<Result<std::vector<Bytes>>(const std::string& host)>;
// The system resolver; and one that accepts address literals only and never uses the network.
Result<std::vector<Bytes>> systemResolve(const std::string& host);
Result<std::vector<Bytes>> literalResolve(const std::string& host);

// Validates an address typed by a user: trimmed, not empty, not starting with a dash, no NUL,
// line feed or carriage return, parseable, https, with a host that resolves only to public
// addresses.
Result<URL> CheckURL(std::string_view raw);
Result<URL> CheckURL(std::string_view raw, const Resolver& resolve);

// Success when every address of `host` is public.
Status resolvesOnlyPublic(const std::string& host);
Status resolvesOnlyPublic(const std::string& host, const Resolver& resolve);

// False for loopback, private, unspecified, link-local, multicast and shared (100.64.0.0/10)
// addresses, IPv4-mapped IPv6 being judged by its IPv4 form; true for the rest. ip has 4 or 16
// bytes; any other length is not public.
bool isPublic(ByteView ip);

// The standard text of an address: dotted IPv4 (also for IPv4-mapped IPv6), RFC 5952 IPv6.
std::string ipString(ByteView ip);

// "..." and the last 500 bytes when the trimmed text is longer than 500 bytes.
std::string errorTail(std::string_view stderrText);

// Bytes of the video downloaded so far, and its whole size as yt-dlp knows or estimates it
// (0 when it does not).
struct Progress {
  int64_t Done = 0;
  int64_t Total = 0;
};
using ProgressFn = std::function<void(const Progress&)>;

// The progress in one line of yt-dlp's standard output as Get has it written, or nullopt for
// any other line.
std::optional<Progress> parseProgress(std::string_view line);

// Checks `address`, has yt-dlp download its video into the existing directory `dir` (as
// "download.<ext>") and returns the path of the largest such file. limit > 0 caps the size in
// bytes. The directory's contents are left to the caller. Cancelling `cancel` kills yt-dlp and
// the result is ErrCancelled. yt-dlp does not inherit the variables named in `withheld`. With
// `onProgress`, yt-dlp reports its progress on its standard output, one line at a time, and
// onProgress is called (on the caller's thread) with each report.
Result<std::string> Get(const platform::CancelToken& cancel, const std::string& ytdlp,
                        const std::string& address, const std::string& dir, int64_t limit,
                        const std::vector<std::string>& withheld = {},
                        const ProgressFn& onProgress = {});

}  // namespace ferroglyph::fetch
