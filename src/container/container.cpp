/*
 * Packs a named file into one block of bytes and reads it back. PackWith writes prefix, name,
 * time, lengths and body in order into a single buffer, goes back to patch the compression byte
 * and stored length if the compressed body is kept, and signs last. Open checks the prefix,
 * verifies and cuts off any signature trailer, and only then reads the name and lengths and
 * inflates the body. Both pass the name through SanitiseName, so the name Open returns may differ
 * from the stored bytes.
 */
#include "container/container.h"

#include <cstring>

#include "base/format.h"
#include "crypt/sign.h"
#include "platform/memory.h"

namespace ferroglyph::container {

namespace {

constexpr char kMagic[4] = {'F', 'G', 'P', 'L'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kFlagSigned = 0x01;
constexpr std::string_view kFallbackName = "payload.bin";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading Windows volume name, with separators already turned into '/': a drive
// letter and colon ("C:"), or a UNC host and share ("//host/share").
size_t volumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return 2;
  if (p.size() >= 3 && p[0] == '/' && p[1] == '/' && p[2] != '/') {
    // The volume ends at the second separator after the leading pair: "//host/share/a.txt" gives
    // 12, leaving "/a.txt". With fewer separators the whole string is the volume, and no file name
    // remains.
    int seps = 0;
    for (size_t i = 2; i < p.size(); ++i) {
      if (p[i] == '/' && ++seps == 2) return i;
    }
    return p.size();
  }
  return 0;
}

// Whether Windows opens the part of a name before its first dot as a device: the reserved
// names, also with trailing spaces ("CON .txt"), the console forms "conin$" and "conout$", and
// COM and LPT followed by a superscript digit one to three.
bool isDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ReservedNames.contains(stem) || stem == "conin$" || stem == "conout$") return true;
  // The size is in bytes: three letters plus a superscript digit, which takes two bytes in UTF-8.
  if (stem.size() == 5 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    const std::string_view sup = std::string_view(stem).substr(3);
    return sup == "\xc2\xb9" || sup == "\xc2\xb2" || sup == "\xc2\xb3";  // ¹ ² ³
  }
  return false;
}

}  // namespace

std::string SanitiseName(std::string_view name) {
  // The last path element of an empty name is ".", which is refused below.
  if (name.empty()) return std::string(kFallbackName);
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  // The volume goes before the last element is taken, since "C:a.txt" has no separator and its
  // colon would otherwise get the name refused. "C:\docs\a.txt. " becomes "/docs/a.txt. " here and
  // "a.txt" after the trims below.
  s.erase(0, volumeNameLen(s));
  if (const size_t k = s.rfind('/'); k != std::string::npos) s.erase(0, k + 1);
  // Nothing left: only separators, or only a volume name.
  if (s.empty()) return std::string(kFallbackName);
  std::string_view t = TrimSpace(s);
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
  if (t.empty() || t == "." || t == "/" || t == ".." ||
      t.find_first_of(std::string_view("\0/:*?\"<>|", 9)) != std::string_view::npos) {
    return std::string(kFallbackName);
  }
  for (size_t i = 0; i < t.size();) {
    const int32_t r = DecodeRune(t, i);
    if (r >= 0 && (r < 32 || r == 127)) return std::string(kFallbackName);
  }
  if (!ValidUTF8(t)) return std::string(kFallbackName);
  if (isDeviceName(t)) return std::string(kFallbackName);
  // The encoding has been checked by now, so stepping back over continuation bytes finds the start
  // of a character. If a two-byte character fills bytes 1023 and 1024, the cut falls at 1023.
  if (t.size() > kMaxNameSize) {
    // Cut at a character boundary, never inside a character.
    size_t k = kMaxNameSize;
    while (k > 0 && (static_cast<uint8_t>(t[k]) & 0xC0) == 0x80) --k;
    t = t.substr(0, k);
  }
  return std::string(t);
}

Result<Bytes> PackWith(ByteView body, const PackOptions& options) {
  const std::string name = SanitiseName(options.Name);

  Bytes block;
  block.reserve(kFixedSize + name.size() + body.size() +
                (options.Signer != nullptr ? kSignatureTrailerSize : 0));
  platform::AdviseLargePages(block.data(), block.capacity());
  block.resize(kFixedSize + name.size());
  uint8_t* w = block.data();
  std::memcpy(w, kMagic, sizeof kMagic);
  w[4] = kVersion;
  w[5] = CompressionNone;
  w[6] = options.Signer != nullptr ? kFlagSigned : 0;
  // The cast loses nothing, as SanitiseName returns at most kMaxNameSize bytes.
  StoreBE16(w + 7, static_cast<uint16_t>(name.size()));
  if (!name.empty()) std::memcpy(w + kPrefixSize, name.data(), name.size());
  w += kPrefixSize + name.size();
  StoreBE64(w, static_cast<uint64_t>(options.ModTime.time_since_epoch().count()));
  StoreBE64(w + 8, body.size());
  StoreBE64(w + 16, body.size());  // the stored length, set again below if compressed
  // An offset, not a pointer, because appending the body can move the buffer. With a 5-byte name
  // the block is 38 bytes here, the stored length sits at 30 and the body starts at 38.
  const size_t lengthAt = block.size() - 8;

  // The compressed body is written in place and kept only when strictly shorter.
  bool stored = false;
  if (options.Compression != CompressionNone) {
    size_t at = 0;
    auto from = [&](std::span<uint8_t> buf) -> Result<size_t> {
      const size_t n = std::min(buf.size(), body.size() - at);
      if (n != 0) std::memcpy(buf.data(), body.data() + at, n);
      at += n;
      return n;
    };
    auto to = [&](ByteView b) -> Status {
      block.insert(block.end(), b.begin(), b.end());
      return {};
    };
    auto z = gzipStream(from, body.size(), to);
    if (!z) return Fail(z.error());
    const size_t compressed = block.size() - (lengthAt + 8);
    // No value means the probe gave up and nothing was written. A 1000-byte body that compresses
    // to 1000 bytes is also stored plain: the gzip bytes are cut off again, and the header already
    // holds the right method and length for that case.
    if (z->has_value() && compressed < body.size()) {
      block[5] = CompressionGzip;
      StoreBE64(block.data() + lengthAt, compressed);
      stored = true;
    } else {
      block.resize(lengthAt + 8);
    }
  }
  if (!stored) block.insert(block.end(), body.begin(), body.end());

  if (options.Signer != nullptr) {
    // Sign sees the block with its final header and body but without the public identity, exactly
    // the bytes Open passes to Verify. Appending the identity first would make verification fail.
    auto sig = crypt::Sign(block, options.Signer, options.RecipientFingerprint,
                           options.SigningRandom);
    if (!sig) return Fail(sig.error());
    const Bytes pub = options.Signer->Public.Bytes();
    block.insert(block.end(), pub.begin(), pub.end());
    block.insert(block.end(), sig->begin(), sig->end());
  }
  return block;
}

Result<Payload> Open(ByteView block, const crypt::Digest& recipientFingerprint) {
  if (block.size() <= 8) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: {} bytes is shorter than the prefix", block.size()));
  }
  if (std::memcmp(block.data(), kMagic, sizeof kMagic) != 0) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: bad magic"));
  }
  if (block[4] != kVersion) {
    return Fail(Wrapf(ErrUnsupportedPayload, "{}: payload version {}, this build reads {}",
                      unsigned{block[4]}, unsigned{kVersion}));
  }
  const uint8_t compression = block[5];
  if (compression > CompressionGzip) {
    return Fail(Wrapf(ErrUnsupportedPayload, "{}: compression {}", unsigned{compression}));
  }
  const uint8_t flags = block[6];
  if ((flags & ~kFlagSigned) != 0) {
    return Fail(Wrapf(ErrUnsupportedPayload, "{}: unknown payload flags {}", HexPrefixed(flags)));
  }
  Payload p;
  if ((flags & kFlagSigned) != 0) {
    if (block.size() < kPrefixSize + kSignatureTrailerSize) {
      return Fail(Wrapf(ErrMalformedPayload, "{}: payload claims a signature but is too short"));
    }
    // The trailer has a fixed size, so it is found from the end before any length field is read.
    // The key comes from the block itself; nothing here compares it with an expected signer.
    const size_t at = block.size() - kSignatureTrailerSize;
    auto signer = crypt::publicIdentityFromBytes(block.subspan(at, crypt::kPublicIdentitySize));
    if (!signer) return Fail(signer.error());
    const ByteView sig = block.subspan(at + crypt::kPublicIdentitySize);
    if (auto st = crypt::Verify(block.first(at), *signer, recipientFingerprint, sig); !st) {
      return Fail(st.error());
    }
    block = block.first(at);
    p.Signer = std::move(*signer);
  }
  const size_t n = LoadBE16(block.data() + 7);
  if (n > kMaxNameSize) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: name length {} exceeds {}", n, kMaxNameSize));
  }
  // At least the 9 prefix bytes remain here, signed or not, so the subtraction cannot wrap. The 24
  // bytes are the time, size and body length; a 5-byte name therefore needs 38 bytes in all.
  if (block.size() - kPrefixSize < n + 24) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: truncated metadata block"));
  }
  p.Name = SanitiseName(AsText(block.subspan(kPrefixSize, n)));
  const uint8_t* m = block.data() + kPrefixSize + n;
  p.ModTime = Time(std::chrono::seconds(static_cast<int64_t>(LoadBE64(m))));
  const uint64_t fileSize = LoadBE64(m + 8);
  const uint64_t bodyLen = LoadBE64(m + 16);
  // Both lengths are bounded before fileSize is used as the limit for inflating.
  if (bodyLen > kMaxDeclaredSize || fileSize > kMaxDeclaredSize) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: declared size exceeds the {} byte ceiling",
                      kMaxDeclaredSize));
  }
  const ByteView rest = block.subspan(kFixedSize + n);
  // Equality is required, so surplus bytes after the body are refused as well as missing ones.
  if (bodyLen != rest.size()) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: body declares {} bytes, {} are present", bodyLen,
                      rest.size()));
  }
  if (compression == CompressionGzip) {
    auto inflated = gzipDecompress(rest, fileSize);
    if (!inflated) return Fail(inflated.error());
    p.Body = std::move(*inflated);
  } else {
    p.Body.assign(rest.begin(), rest.end());
  }
  // Catches a gzip body that inflates to too few bytes, and a plain body whose two declared
  // lengths disagree.
  if (p.Body.size() != fileSize) {
    return Fail(Wrapf(ErrMalformedPayload, "{}: recovered {} bytes, metadata declares {}",
                      p.Body.size(), fileSize));
  }
  p.Size = fileSize;
  p.Compression = static_cast<Compression>(compression);
  return p;
}

}  // namespace ferroglyph::container
