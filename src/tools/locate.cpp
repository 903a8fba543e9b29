/*
 * Finds an executable by trying the search path, then fixed directories, then directories matched
 * by glob patterns, and stops at the first hit. placesFrom builds those directories and patterns
 * from a tool's place list, and Locate tests each candidate directory with ExecutableIn. A pattern
 * is split at separators and expanded one element at a time, the matches of one element being the
 * directories searched for the next. Within an element, compile produces tokens and matchTokens
 * runs them against the names found.
 */
#include "tools/locate.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/lookpath.h"
#include "platform/tempdir.h"

namespace ferroglyph::tools {

const Error ErrNotInstalled = Error::Kind("not installed");

namespace fs = std::filesystem;

namespace {

// The first listed separator is the one written into built paths; isSep accepts each listed one
// when reading.
const char kSep = platform::PathSeparators[0];

bool isSep(char c) { return std::string_view(platform::PathSeparators).find(c) != std::string_view::npos; }

// Backslash escapes a pattern character only where it does not separate path elements.
bool backslashEscapes() { return !isSep('\\'); }

// Leading, doubled and trailing separators yield empty elements, which the callers skip: "/a//b"
// gives "", "a", "", "b". The views point into p's text, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = i;
    while (j < p.size() && !isSep(p[j])) ++j;
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Lexical cleaning: one separator between elements, no "." elements, "x/.." removed, ".."
// dropped at the root, no trailing separator; "." for an empty relative result.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = isSep(p.front());
  std::vector<std::string_view> kept;
  for (std::string_view e : splitPath(p)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels only a named element before it. "a/../../b" drops "a", keeps the second
      // ".." and gives "../b", while "/../b" gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  if (kept.empty()) return rooted ? std::string(1, kSep) : std::string(".");
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i || rooted) out.push_back(kSep);
    out.append(kept[i]);
  }
  return out;
}

// Where backslash escapes, it counts as a pattern character, so that glob sends the element
// through compile, which removes the escape, instead of looking up the name with the backslash in
// it.
bool hasMeta(std::string_view s) {
  return s.find_first_of(backslashEscapes() ? "*?[\\" : "*?[") != std::string_view::npos;
}

// Unlike joinPath this does not clean the result. An empty dir stands for a relative start and
// adds no separator.
std::string joinTwo(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (isSep(dir.back())) return dir + std::string(name);
  return dir + kSep + std::string(name);
}

// One element of a compiled pattern.
struct Token {
  enum Kind { Literal, Any, Star, Class };
  explicit Token(Kind k) : kind(k) {}
  Kind kind;
  // Used by Literal only; negate and ranges belong to Class, and each range includes both its
  // ends.
  int32_t rune = 0;
  bool negate = false;
  std::vector<std::pair<int32_t, int32_t>> ranges;
};

// Reads one possibly escaped character of a pattern; nullopt at a malformed end.
std::optional<int32_t> patternRune(std::string_view p, size_t& i) {
  // On entry i must be below p.size(); it is moved past the character read.
  if (backslashEscapes() && p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  int32_t r = DecodeRune(p, i);
  if (r < 0) return std::nullopt;
  return r;
}

std::optional<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      ++i;
      // A run of stars matches what one star does, so "a**b" compiles to three tokens.
      if (out.empty() || out.back().kind != Token::Star) out.push_back(Token(Token::Star));
    } else if (c == '?') {
      ++i;
      out.push_back(Token(Token::Any));
    } else if (c == '[') {
      ++i;
      Token t(Token::Class);
      if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
        t.negate = true;
        ++i;
      }
      for (;;) {
        if (i >= p.size()) return std::nullopt;
        // A ']' closes the class only after a first range. "[]" and "[^]" therefore fall to the
        // next check and are malformed, as is an unescaped '-' where a range would begin.
        if (p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        if (p[i] == '-' || p[i] == ']') return std::nullopt;
        auto lo = patternRune(p, i);
        if (!lo) return std::nullopt;
        int32_t hi = *lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (i >= p.size() || p[i] == ']') return std::nullopt;
          auto h = patternRune(p, i);
          if (!h || *h < *lo) return std::nullopt;
          hi = *h;
        }
        // A single character is stored as a range of one: "[a-cx]" gives (a, c) and (x, x).
        t.ranges.emplace_back(*lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      auto r = patternRune(p, i);
      if (!r) return std::nullopt;
      Token t(Token::Literal);
      t.rune = *r;
      out.push_back(std::move(t));
    }
  }
  return out;
}

bool tokenMatches(const Token& t, int32_t r) {
  switch (t.kind) {
    case Token::Literal:
      return r == t.rune;
    case Token::Any:
      return true;
    case Token::Class: {
      bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                            [r](const auto& rg) { return rg.first <= r && r <= rg.second; });
      // Negation flips the membership: for "[^a-c]" and 'b', both `in` and negate are true, so
      // there is no match.
      return in != t.negate;
    }
    case Token::Star:
      // matchTokens handles a star before it calls this function, since a star may take any number
      // of characters.
      break;
  }
  return false;
}

bool matchTokens(const std::vector<Token>& toks, std::string_view name) {
  std::vector<int32_t> runes;
  for (size_t i = 0; i < name.size();) {
    // Decoding moves i, so the position is kept for a byte that is not UTF-8. Byte 0xE9 becomes -1
    // - 233 = -234, which '?', '*' and a negated class match but a literal or plain class cannot.
    size_t at = i;
    int32_t r = DecodeRune(name, i);
    // A byte that is not UTF-8 stands for itself, kept apart from every real character.
    runes.push_back(r < 0 ? -1 - static_cast<unsigned char>(name[at]) : r);
  }
  // Backtracking over the last star only, which suffices for a single element.
  size_t t = 0, n = 0;
  size_t starT = SIZE_MAX, starN = 0;
  while (n < runes.size()) {
    if (t < toks.size() && toks[t].kind == Token::Star) {
      starT = t++;
      starN = n;
    } else if (t < toks.size() && tokenMatches(toks[t], runes[n])) {
      ++t;
      ++n;
    } else if (starT != SIZE_MAX) {
      // On a mismatch the last star takes one more character and matching resumes after it. With
      // "*ab" on "aab", 'b' fails against the second 'a', the star takes the first 'a', and "ab"
      // then matches.
      t = starT + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (t < toks.size() && toks[t].kind == Token::Star) ++t;
  // The whole name must match: a token other than a star left over here means the name was too
  // short.
  return t == toks.size();
}

}  // namespace

std::string NotFoundError::Error() const {
  return fmt::format("{} {}: looked in PATH and {}", Name, ErrNotInstalled.Message(), Where);
}

bool NotFoundError::Is(const ferroglyph::Error& target) const { return ErrNotInstalled.Is(target); }

ferroglyph::Error NotFoundError::AsError() const {
  return ferroglyph::Error::Wrap(ErrNotInstalled, Error());
}

std::string getEnv(const char* name) { return platform::GetEnv(name).value_or(""); }

Places placesFrom(const platform::ToolPlaceList& list) {
  auto build = [](const std::vector<platform::ToolPlace>& in) {
    std::vector<std::string> out;
    for (const auto& p : in) {
      // A place with a variable goes under that variable's value, and an unset or empty variable
      // gives an empty text, which the next line drops.
      std::string place = p.Env.empty() ? joinPath(p.Elems) : under(getEnv(p.Env.c_str()), p.Elems);
      if (!place.empty()) out.push_back(std::move(place));
    }
    return out;
  };
  return Places{build(list.Dirs), build(list.Patterns)};
}

std::string joinPath(const std::vector<std::string>& elems) {
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    // A base that ends in a separator gets a second one here, which cleanPath removes: "/" and
    // "bin" join as "//bin" and come out as "/bin".
    if (!joined.empty()) joined += kSep;
    joined += e;
  }
  // cleanPath would turn an empty text into ".", the current directory; callers rely on empty
  // meaning no place.
  if (joined.empty()) return joined;
  return cleanPath(joined);
}

std::string under(const std::string& base, const std::vector<std::string>& rest) {
  if (base.empty()) return {};
  std::vector<std::string> elems{base};
  elems.insert(elems.end(), rest.begin(), rest.end());
  return joinPath(elems);
}

std::string whereText(const std::vector<std::string>& dirs,
                      const std::vector<std::string>& patterns) {
  std::string out;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i) out += ", ";
    out += dirs[i];
  }
  for (const auto& p : patterns) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::optional<std::string> ExecutableIn(const std::string& dir, const std::string& file) {
  if (dir.empty()) return std::nullopt;
  std::string candidate = joinPath({dir, file});
  std::error_code ec;
  // status follows symbolic links, so a link to a file is a hit and a dangling link a miss.
  fs::file_status st = fs::status(platform::PathFromUtf8(candidate), ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  return candidate;
}

// The pattern is not split here, so a separator in the name is an ordinary character that '*' and
// '?' can match.
std::optional<bool> matchName(std::string_view pattern, std::string_view name) {
  auto toks = compile(pattern);
  if (!toks) return std::nullopt;
  return matchTokens(*toks, name);
}

std::vector<std::string> glob(const std::string& pattern) {
  if (pattern.empty()) return {};
  std::vector<std::string_view> elems = splitPath(pattern);
  // Every element must compile, whether or not the search reaches it.
  for (std::string_view e : elems) {
    if (hasMeta(e) && !compile(e)) return {};
  }
  // The search starts at the root or, for a relative pattern, at an empty text.
  std::vector<std::string> current{isSep(pattern.front()) ? std::string(1, kSep) : std::string()};
  size_t first = 0;
  // "C:\..." where '\' separates: the search starts at the drive's root. "C:" alone names the
  // drive's current directory, not its root, and is no directory to the file system's test.
  if (isSep('\\') && pattern.size() >= 3 && std::isalpha(static_cast<unsigned char>(pattern[0])) &&
      pattern[1] == ':' && isSep(pattern[2])) {
    current = {pattern.substr(0, 2) + kSep};
    first = 1;
  }
  for (size_t k = first; k < elems.size(); ++k) {
    std::string_view e = elems[k];
    // A trailing separator is skipped as well, so "bin/" gives the same matches as "bin", plain
    // files included.
    if (e.empty()) continue;
    std::vector<std::string> next;
    if (!hasMeta(e)) {
      for (const auto& dir : current) {
        std::string candidate = joinTwo(dir, e);
        std::error_code ec;
        // The link itself is tested, not its target, so a dangling link stays in the result.
        if (fs::exists(fs::symlink_status(platform::PathFromUtf8(candidate), ec))) {
          next.push_back(candidate);
        }
      }
    } else {
      auto toks = compile(e);
      for (const auto& dir : current) {
        std::error_code ec;
        // An empty dir is listed as "." but joined as empty, so relative matches carry no "./"
        // prefix.
        fs::directory_iterator it(dir.empty() ? fs::path(".") : platform::PathFromUtf8(dir), ec);
        // A match of an earlier element may be a plain file or an unlistable directory; it is
        // passed over and the others go on.
        if (ec) continue;
        std::vector<std::string> names;
        for (const auto& entry : it) {
          std::string name = platform::Utf8FromPath(entry.path().filename());
          if (matchTokens(*toks, name)) names.push_back(std::move(name));
        }
        // Directory iteration has no defined order; sorting makes the first hit in Locate
        // repeatable.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) next.push_back(joinTwo(dir, name));
      }
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  // Built level by level from sorted listings, so already in lexical order at each level.
  return current;
}

LocateResult<std::string> Locate(const std::string& name, const std::vector<std::string>& dirs,
                                 const std::vector<std::string>& patterns) {
  std::string file = name + platform::ExeSuffix;
  if (auto hit = platform::LookPath(file)) return *hit;
  for (const auto& dir : dirs) {
    if (auto hit = ExecutableIn(dir, file)) return *hit;
  }
  for (const auto& pattern : patterns) {
    for (const auto& match : glob(pattern)) {
      // A pattern names directories, not the tool: the file name is appended to each match, and a
      // match that is no directory is simply a miss.
      if (auto hit = ExecutableIn(match, file)) return *hit;
    }
  }
  return Unexpected<NotFoundError>(NotFoundError{file, whereText(dirs, patterns)});
}

}  // namespace ferroglyph::tools
