// Text forms shared by every report and message: quoting with backslash escapes, lists in
// brackets, hexadecimal with a 0x prefix, and the size and duration formatters.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferroglyph {

// Text between double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", other control
// and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, bytes that are not UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Elements in brackets separated by blanks: [a b c].
template <class T>
std::string FormatList(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{}", v[i]);
  }
  out += ']';
  return out;
}

// Hexadecimal with a 0x prefix, lower case: 0x1f.
std::string HexPrefixed(uint64_t v);

// "1023 B", "1.0 KiB", ... "1024.0 PiB": binary units, one decimal.
std::string humanBytes(int64_t n);

// "59 s", "1 min 00 s", "2 h 02 min".
std::string humanDuration(double seconds);

// True when s is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

// Unicode white space: the ASCII controls \t \n \v \f \r, the space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpaceRune(int32_t r);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// s with every byte percent-escaped (%XX, upper-case hexadecimal) but the unreserved characters
// of an address (ASCII letters and digits, - . _ ~) and those in keep.
std::string PercentEscape(std::string_view s, std::string_view keep);

// Decodes one UTF-8 character at s[i]; returns its code point and advances i. An invalid or
// truncated sequence yields -1 and advances i by one byte.
int32_t DecodeRune(std::string_view s, size_t& i);

}  // namespace ferroglyph
