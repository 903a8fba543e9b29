/*
 * Downloads a video with yt-dlp after checking its address, and reports progress on the way.
 * CheckURL trims and screens the text, has parseURL split it, accepts https alone, and resolves
 * the host so that isPublic can judge each address found. Get runs that check itself, starts
 * yt-dlp with the address rebuilt by URL::String, and feeds its output through ProgressLines to
 * parseProgress. Once the process has ended well, Get picks the largest file whose name begins
 * with "download." from the target directory. The output name and progress template it passes must
 * therefore match what the later steps look for.
 */
#include "fetch/fetch.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <span>
#include <system_error>

#include "base/format.h"
#include "platform/resolve.h"
#include "platform/tempdir.h"

namespace ferroglyph::fetch {

const Error ErrYtdlpNotFound = Error::Kind("fetch: yt-dlp not found");

namespace fs = std::filesystem;

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The first malformed percent escape of s, or the empty view.
std::string_view badEscape(std::string_view s) {
  // A bad escape includes its '%', so the result is empty only when there is none. "a%4" gives
  // "%4", cut off by the end, and "a%zz9" gives "%zz".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return s.substr(i);
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return s.substr(i, 3);
  }
  return {};
}

// Percent-escapes every byte of s that may not stand as it is in a path, query or fragment
// (escapes already there are kept).
std::string escapePart(std::string_view s, bool questionMark) {
  // '%' is in the kept set so that "%20" does not turn into "%2520". '?' is kept for queries and
  // fragments, where it is plain data; in a path it would start a query.
  return PercentEscape(s, questionMark ? "!$&'()*+,;=:@/%?" : "!$&'()*+,;=:@/%");
}

bool validPort(std::string_view colonPort) {
  if (colonPort.empty() || colonPort[0] != ':') return false;
  // A lone ":" passes, since there are no characters to fail the test. parseURL then sets HasPort
  // with an empty Port, and String writes the colon back.
  return std::all_of(colonPort.begin() + 1, colonPort.end(), isDigit);
}

}  // namespace

// Gives the host in the form a resolver takes: without brackets, and with the escaped zone mark
// undone. "[fe80::1%25eth0]" becomes "fe80::1%eth0"; the erase drops "25" and leaves the '%'.
std::string URL::Hostname() const {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') {
    std::string h = Host.substr(1, Host.size() - 2);
    if (size_t z = h.find("%25"); z != std::string::npos) h.erase(z + 1, 2);
    return h;
  }
  return Host;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (HasAuthority) {
    out += "//";
    if (HasUserinfo) out += Userinfo + "@";
    out += Host;
    if (HasPort) out += ":" + Port;
  }
  out += escapePart(Path, false);
  if (HasQuery) out += "?" + escapePart(Query, true);
  if (HasFragment) out += "#" + escapePart(Fragment, true);
  return out;
}

// Splits an address from the outside in: fragment, scheme, query, authority, path. The order
// matters, because '#' ends everything before it, and a ':' or '/' inside a query must not be
// taken for part of the authority or path. Components keep their escapes, and an error quotes the
// whole input.
Result<URL> parseURL(std::string_view raw) {
  auto fail = [&](const std::string& reason) {
    return Fail(Errorf("parse {}: {}", Quote(raw), reason));
  };
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;

  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    std::string_view frag = rest.substr(h + 1);
    if (auto bad = badEscape(frag); !bad.empty()) {
      return fail(fmt::format("invalid URL escape {}", Quote(bad)));
    }
    u.HasFragment = true;
    u.Fragment = frag;
    rest = rest.substr(0, h);
  }

  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    // These characters may appear in a scheme but not begin it. "1a:b" therefore has no scheme,
    // and its colon is refused further down as part of the first path segment.
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.Scheme = rest.substr(0, i);
      for (char& s : u.Scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest.remove_prefix(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.Query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Path = rest;  // an opaque address such as "mailto:x": it has no host
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!u.Scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.HasAuthority = true;

    std::string_view host = auth;
    // The last '@' divides userinfo from host, so "a@b@h" has the host "h". This is why '@' is
    // allowed in the userinfo check.
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      bool ok = badEscape(info).empty() && std::all_of(info.begin(), info.end(), [](char c) {
                  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '%';
                });
      if (!ok) return fail("invalid userinfo");
      u.HasUserinfo = true;
      u.Userinfo = info;
      host = auth.substr(at + 1);
    }

    std::string_view name = host;
    if (host.starts_with('[')) {
      // In brackets colons belong to the address, so a port can only follow the closing bracket.
      size_t close = host.rfind(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (!validPort(after)) return fail(fmt::format("invalid port {} after host", Quote(after)));
        u.HasPort = true;
        u.Port = after.substr(1);
      }
      std::string_view inside = host.substr(1, close - 1);
      std::string_view addr = inside, zone;
      if (size_t z = inside.find("%25"); z != std::string_view::npos) {
        addr = inside.substr(0, z);
        // The three bytes of "%25" are skipped, leaving the bare zone name. An empty zone, as in
        // "[fe80::1%25]", is refused.
        zone = inside.substr(z + 3);
        if (zone.empty()) return fail("empty zone in host");
      }
      // Only the alphabet is checked here, not whether the groups form an address.
      for (char c : addr) {
        if (!isHex(c) && c != ':' && c != '.') {
          return fail(fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
        }
      }
      for (char c : zone) {
        if (!isUnreserved(c)) {
          return fail(fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
        }
      }
      u.Host = host.substr(0, close + 1);
    } else {
      // Splitting at the last colon leaves earlier ones in the name, where the character check
      // refuses them: "a:b:80" fails on "a:b". That check also refuses '%', so a name cannot hold
      // escapes.
      if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon);
        if (!validPort(port)) return fail(fmt::format("invalid port {} after host", Quote(port)));
        u.HasPort = true;
        u.Port = port.substr(1);
        name = host.substr(0, colon);
      }
      for (char c : name) {
        if (!isUnreserved(c)) {
          return fail(fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
        }
      }
      u.Host = name;
    }
  }

  if (auto bad = badEscape(rest); !bad.empty()) {
    return fail(fmt::format("invalid URL escape {}", Quote(bad)));
  }
  u.Path = rest;
  return u;
}

Result<std::vector<Bytes>> systemResolve(const std::string& host) {
  return platform::ResolveHost(host);
}

Result<std::vector<Bytes>> literalResolve(const std::string& host) {
  return platform::ResolveHost(host, true);
}

bool isPublic(ByteView ip) {
  static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t nat64Prefix[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  auto allZero = [](ByteView b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  };
  // IPv6 forms that carry an IPv4 address reach that address, so they are judged by it: mapped
  // ::ffff:a.b.c.d, NAT64 64:ff9b::a.b.c.d, the old IPv4-compatible ::a.b.c.d (which takes in
  // :: and ::1 as 0.0.0.0 and 0.0.0.1, neither public) and 6to4 2002:aabb:ccdd::/48.
  if (ip.size() == 16) {
    if (std::equal(ip.begin(), ip.begin() + 12, mappedPrefix) ||
        std::equal(ip.begin(), ip.begin() + 12, nat64Prefix) || allZero(ip.first(12))) {
      ip = ip.subspan(12);
    } else if (ip[0] == 0x20 && ip[1] == 0x02) {
      ip = ip.subspan(2, 4);
    }
  }
  if (ip.size() == 4) {
    uint8_t a = ip[0], b = ip[1];
    if (a == 127 || a == 10) return false;           // loopback, private
    // The mask keeps the top four bits of b, so this matches 172.16 to 172.31.
    if (a == 172 && (b & 0xf0) == 16) return false;  // private 172.16/12
    if (a == 192 && b == 168) return false;          // private 192.168/16
    if (a == 0) return false;                        // "this network" 0/8, unspecified
    if (a == 169 && b == 254) return false;          // link-local
    if (a >= 224 && a <= 239) return false;          // multicast, 224/4
    // The top two bits of b must be 01, which covers 100.64 to 100.127.
    if (a == 100 && (b & 0xc0) == 64) return false;  // shared address space 100.64/10
    return true;
  }
  if (ip.size() == 16) {
    if (allZero(ip.first(15)) && ip[15] == 1) return false;     // loopback ::1
    if (allZero(ip)) return false;                              // unspecified ::
    // Masking the lowest bit matches both fc and fd as the first byte.
    if ((ip[0] & 0xfe) == 0xfc) return false;                   // private fc00::/7
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
    if (ip[0] == 0xff) return false;                            // multicast ff00::/8
    return true;
  }
  // A length that is neither 4 nor 16 is no IP address and counts as not public.
  return false;
}

std::string ipString(ByteView ip) {
  static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, mappedPrefix)) {
    ip = ip.subspan(12);
  }
  if (ip.size() == 4) return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  if (ip.size() != 16) return fmt::format("?{}", HexEncode(ip));
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = LoadBE16(&ip[2 * i]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // A single zero group is written as "0". The strict comparison keeps the first of equal runs.
    if (j - i > bestLen && j - i >= 2) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // Moves to the last group of the run; the loop's own step then passes it. For
      // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so i becomes 6 and then 7, giving
      // "2001:db8::1".
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string errorTail(std::string_view stderrText) {
  std::string_view t = TrimSpace(stderrText);
  // The end is kept rather than the start, because a command that gives up usually says why in its
  // last lines.
  if (t.size() > 500) return "..." + std::string(t.substr(t.size() - 500));
  return std::string(t);
}

Status resolvesOnlyPublic(const std::string& host) {
  return resolvesOnlyPublic(host, systemResolve);
}

Status resolvesOnlyPublic(const std::string& host, const Resolver& resolve) {
  auto addrs = resolve(host);
  if (!addrs) return Fail(Wrapf(addrs.error(), "cannot resolve {1}: {0}", Quote(host)));
  // Without this test an empty list would pass the loop below with nothing checked.
  if (addrs->empty()) return Fail(Errorf("{} resolves to nothing", Quote(host)));
  for (const Bytes& ip : *addrs) {
    // One address outside the public ranges refuses the whole host, since whoever connects later
    // may pick any of its addresses.
    if (!isPublic(ip)) {
      return Fail(
          Errorf("{} resolves to {}, which is not a public address", Quote(host), ipString(ip)));
    }
  }
  return {};
}

Result<URL> CheckURL(std::string_view raw) { return CheckURL(raw, systemResolve); }

// Runs the text checks first and the name lookup last, so a malformed address fails without a
// lookup. The result is the parsed form of the trimmed text.
Result<URL> CheckURL(std::string_view raw, const Resolver& resolve) {
  std::string_view s = TrimSpace(raw);
  if (s.empty()) return Fail(Errorf("no address given"));
  if (s.front() == '-') return Fail(Errorf("an address cannot begin with a dash"));
  // The length is given because the set begins with a NUL; built from the bare literal, the view
  // would end there and be empty.
  if (s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return Fail(Errorf("the address contains a control character"));
  }
  // A user name or password in the address would travel on yt-dlp's command line, where other
  // users of the machine can read it; refuse it before anything repeats the address.
  if (size_t start = s.find("://"); start != std::string_view::npos) {
    std::string_view authority = s.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
      return Fail(Errorf("the address contains a user name or password (before an @); "
                         "give the address without them"));
    }
  }
  auto u = parseURL(s);
  if (!u) return Fail(Wrapf(u.error(), "that is not an address: {}"));
  if (u->Scheme != "https") {
    return Fail(Errorf("only https addresses are accepted, this one is {}", Quote(u->Scheme)));
  }
  std::string host = u->Hostname();
  if (host.empty()) return Fail(Errorf("the address has no host"));
  if (auto st = resolvesOnlyPublic(host, resolve); !st) return Fail(st.error());
  return u;
}

tools::Places ytdlpPlaces() { return tools::placesFrom(platform::YtdlpPlaces()); }

Result<std::string> Find() {
  tools::Places places = ytdlpPlaces();
  auto found = tools::Locate("yt-dlp", places.Dirs, places.Patterns);
  if (!found) {
    // Wraps the kind so that callers can tell a missing tool from other failures, and lists the
    // places searched for the user.
    return Fail(Wrapf(ErrYtdlpNotFound, "{}: looked in PATH and {}", found.error().Where));
  }
  return *found;
}

namespace {

// How each progress report begins on yt-dlp's standard output, followed by the bytes done, the
// size and the size's estimate, each a number or "NA".
constexpr std::string_view kProgressMark = "ferroglyph-progress";

// A byte count as yt-dlp prints one (an integer, or a float for an estimate); nullopt for "NA"
// and anything else that is not a count.
std::optional<int64_t> byteCount(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12x" is no count. from_chars also reads "inf" and "nan",
  // hence the finiteness test, and the upper bound keeps the cast to int64_t defined. "2000.7"
  // becomes 2000.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < 0 ||
      v >= 0x1p62) {
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// Splits yt-dlp's standard output into lines and hands each progress report on. A line longer
// than any report is skipped to its end rather than kept.
class ProgressLines {
 public:
  // Keeps a reference to fn, which must outlive this object.
  explicit ProgressLines(const ProgressFn& fn) : fn_(fn) {}
  // The partial line is kept between calls, so a report split across two reads is still put
  // together. Text after the last line end is not reported.
  void Add(std::span<const uint8_t> b) {
    for (uint8_t c : b) {
      // "\r\n" ends a line twice; the second one is empty, and parseProgress turns it away.
      if (c == '\n' || c == '\r') {
        if (!overlong_) {
          if (auto p = parseProgress(line_)) fn_(*p);
        }
        line_.clear();
        overlong_ = false;
      } else if (line_.size() < kLongest) {
        // The 256th byte is still stored; the next one marks the line overlong, which bounds
        // memory whatever the output holds.
        line_.push_back(static_cast<char>(c));
      } else {
        overlong_ = true;
      }
    }
  }

 private:
  static constexpr size_t kLongest = 256;
  const ProgressFn& fn_;
  std::string line_;
  bool overlong_ = false;
};

}  // namespace

// Expects the mark and exactly three fields, each after one space. "ferroglyph-progress 500 NA
// 2000.7" gives 500 bytes done and a Total of 2000, taken from the estimate. Without a usable size
// Total stays 0, meaning unknown, but an unreadable first field rejects the line.
std::optional<Progress> parseProgress(std::string_view line) {
  if (!line.starts_with(kProgressMark)) return std::nullopt;
  line.remove_prefix(kProgressMark.size());
  std::string_view fields[3];
  for (auto& f : fields) {
    if (!line.starts_with(' ')) return std::nullopt;
    line.remove_prefix(1);
    f = line.substr(0, line.find(' '));
    line.remove_prefix(f.size());
  }
  if (!line.empty()) return std::nullopt;
  auto done = byteCount(fields[0]);
  if (!done) return std::nullopt;
  Progress p{*done, 0};
  if (auto total = byteCount(fields[1]); total && *total > 0) {
    p.Total = *total;
  } else if (auto estimate = byteCount(fields[2]); estimate && *estimate > 0) {
    p.Total = *estimate;
  }
  return p;
}

// Returns the path of the downloaded file. A limit of zero or less means no limit, and an empty
// onProgress means no reports. The address is checked here again, whatever the caller did before.
Result<std::string> Get(const platform::CancelToken& cancel, const std::string& ytdlp,
                        const std::string& address, const std::string& dir, int64_t limit,
                        const std::vector<std::string>& withheld, const ProgressFn& onProgress) {
  auto u = CheckURL(address);
  if (!u) return Fail(u.error());

  platform::Command cmd;
  cmd.Path = ytdlp;
  cmd.UnsetEnv = withheld;
  // Leaves the user's configuration out, takes one video rather than its playlist, and prefers
  // resolution, then bitrate. "--no-part" writes straight to the final name, and the fixed
  // "download." stem is what the directory scan below looks for.
  cmd.Args = {"--no-config", "--no-playlist",    "-f",        "bv*/b",
              "-S",          "res,br",           "--no-part", "--no-mtime",
              "-o",          "download.%(ext)s", "--paths",   dir};
  if (limit > 0) {
    // yt-dlp skips a file whose announced size is over this, which then shows up as nothing
    // downloaded. Sizes not known beforehand are caught by the check at the end.
    cmd.Args.push_back("--max-filesize");
    cmd.Args.push_back(std::to_string(limit));
  }
  if (onProgress) {
    // The three values must stay in the order parseProgress reads them: done, total, estimate.
    // "--newline" puts each report on a line of its own.
    cmd.Args.insert(cmd.Args.end(),
                    {"--newline", "--progress-template",
                     fmt::format("download:{} %(progress.downloaded_bytes)s "
                                 "%(progress.total_bytes)s %(progress.total_bytes_estimate)s",
                                 kProgressMark)});
  }
  // Ends the options, so the address after it cannot be read as one.
  cmd.Args.push_back("--");
  cmd.Args.push_back(u->String());
  cmd.Dir = dir;
  // A pipe is opened only when the loop below reads it; an unread one could fill up and block
  // yt-dlp.
  cmd.Stdout = onProgress ? platform::Output::Pipe : platform::Output::Discard;

  platform::Process p(std::move(cmd));
  Status run = p.Start(cancel);
  if (run && onProgress) {
    // Read to the end of the output, whatever it holds, so that yt-dlp is never held up.
    ProgressLines lines(onProgress);
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = p.Read(buf);
      // A read error ends the loop just like the end of output; Wait then decides whether the run
      // succeeded.
      if (!n || *n == 0) break;
      lines.Add(std::span<const uint8_t>(buf.data(), *n));
    }
  }
  if (run) run = p.Wait();
  if (!run) {
    // Tested first, so that a run stopped by the caller is reported as cancelled and not as a
    // yt-dlp failure.
    if (cancel.Cancelled()) return Fail(platform::ErrCancelled);
    return Fail(Wrapf(run.error(), "yt-dlp failed: {}: {}", errorTail(p.Stderr())));
  }

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(platform::PathFromUtf8(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = platform::Utf8FromPath(it->path().filename());
    if (name.starts_with("download.")) names.push_back(std::move(name));
  }
  // A listing that broke off may lack the largest file, so it is treated like an empty one.
  if (ec) names.clear();
  if (names.empty()) {
    return Fail(Errorf("yt-dlp downloaded nothing: {}", errorTail(p.Stderr())));
  }
  // Directory order is unspecified. Sorting makes the choice repeatable: among files of equal
  // size, the first name wins.
  std::sort(names.begin(), names.end());

  auto inDir = [&](const std::string& name) {
    return platform::Utf8FromPath(platform::PathFromUtf8(dir) / platform::PathFromUtf8(name));
  };
  std::string best = inDir(names[0]);
  uintmax_t bestSize = fs::file_size(platform::PathFromUtf8(best), ec);
  if (ec) {
    std::string why = ec.message();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail(Errorf("stat {}: {}", best, why));
  }
  for (size_t i = 1; i < names.size(); ++i) {
    std::string path = inDir(names[i]);
    uintmax_t size = fs::file_size(platform::PathFromUtf8(path), ec);
    // On failure file_size returns the largest uintmax_t, which would win the comparison, so ec is
    // tested first. A later file that cannot be measured is passed over, while the first one
    // failing ends the call.
    if (!ec && size > bestSize) {
      best = std::move(path);
      bestSize = size;
    }
  }
  // The largest size being 0 means that no measured file held data.
  if (bestSize == 0) return Fail(Errorf("the downloaded file is empty"));
  if (limit > 0 && bestSize > static_cast<uintmax_t>(limit)) {
    return Fail(
        Errorf("the downloaded video is {} bytes, over the {} byte limit", bestSize, limit));
  }
  return best;
}

}  // namespace ferroglyph::fetch
