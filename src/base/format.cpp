/*
 * Checks, trims and escapes byte strings, and turns numbers into short readable text. DecodeRune
 * drives ValidUTF8, TrimSpace and Quote: each walks its string by an index that the decoder moves
 * forward by at least one byte per call, so their loops end on malformed input too. PercentEscape
 * works on bytes without decoding.
 */
#include "base/format.h"

#include <cmath>

namespace ferroglyph {

// i must be below s.size(), as the lead byte is read before any length check. The lead byte's low
// bits start the value and each continuation byte adds six: E2 82 AC goes 0x2, 0x82, 0x20AC.
int32_t DecodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  int32_t r;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    uint8_t cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      // Stepping over the lead byte alone lets the byte that broke the sequence be decoded afresh:
      // E2 41 42 gives -1, then A, then B.
      ++i;
      return -1;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // The bit pattern alone admits overlong forms: E0 80 80 decodes to 0, below its minimum of
  // 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return r;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (DecodeRune(s, i) < 0) return false;
  }
  return true;
}

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string PercentEscape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // Where char is signed, a byte such as 0xC3 is negative and would index before kHex;
      // unsigned, it gives 12 and 3, so %C3.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!IsSpaceRune(DecodeRune(s, i))) break;
    start = i;
  }
  size_t end = start;
  // The scan runs forward because runes are decoded from their lead byte. DecodeRune has moved i
  // past the rune before end takes it, so " a b " gives start 1 and end 4. Malformed bytes decode
  // to -1, which is not a space, and are kept.
  for (size_t i = start; i < s.size();) {
    if (!IsSpaceRune(DecodeRune(s, i))) end = i;
  }
  return s.substr(start, end - start);
}

namespace {

// Characters that are not shown as themselves: controls, spaces other than U+0020, line and
// paragraph separators, format characters, private use and non-characters.
bool printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x1680 || r == 0x180E)
    return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  // Matches the last two code points of every plane: 0x1FFFE and 0x1FFFF both mask to 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0x110BD || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    int32_t r = DecodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[start]));
      continue;
    }
    // Tested before printable(), which accepts both and would let them through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (printable(r)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
  }
  out += '"';
  return out;
}

std::string HexPrefixed(uint64_t v) { return fmt::format("{:#x}", v); }

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t d = 1024;
  int u = 0;
  // d grows in step with u, and stopping at 4 keeps the index inside the five letters: 5242880
  // gives q 5120, then 5, with d 1048576, hence 5.0 MiB.
  for (int64_t q = n / 1024; q >= 1024 && u < 4; q /= 1024) {
    d *= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(d), "KMGTP"[u]);
}

std::string humanDuration(double s) {
  if (s < 60) return fmt::format("{:.0f} s", s);
  auto t = static_cast<int64_t>(s);
  if (s < 3600) return fmt::format("{} min {:02} s", t / 60, t % 60);
  return fmt::format("{} h {:02} min", t / 3600, (t % 3600) / 60);
}

}  // namespace ferroglyph
