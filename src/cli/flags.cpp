/*
 * Turns a command's argument list into typed flag values and leftover arguments. The definers
 * register a value under a name and hand back its address; Parse then walks the arguments, passes
 * each flag to parseOne, and setValue converts the text and stores it. Only after that walk are
 * leftovers weighed: one may fill the operand flag, and those beyond the allowed count are
 * refused. Flags must therefore be defined, and the operand named, before Parse, and the values
 * read after it.
 */
#include "cli/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace ferroglyph::cli {

const Error ErrHelp = Error::Kind("flag: help requested");
const Error ErrMisuse = Error::Kind("misuse");

Error Misuse(std::string message) { return Error::Wrap(ErrMisuse, std::move(message)); }

namespace {

// These two texts end the message parseOne builds for a bad value, as in "invalid value ... for
// flag -n: parse error".
const Error ErrParse = Error::Kind("parse error");
const Error ErrRange = Error::Kind("value out of range");

std::string formatFloat(double v) {
  // The shortest text that reads back as the same value, in %g style.
  std::string s = fmt::format("{}", v);
  // A whole number loses its fraction, so a default of zero becomes "0", the text PrintDefaults
  // compares against to leave zero defaults out.
  if (s.find_first_of("e") == std::string::npos && s.size() > 2 && s.ends_with(".0")) {
    s.resize(s.size() - 2);
  }
  return s;
}

// Digits of an unsigned integer with an optional base prefix (0x, 0o, 0b, or a leading 0 for
// octal); underscores may separate digits only after a base prefix.
Result<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return Fail(ErrParse);
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds the letter to lower case, so 0X1F reads as 0x1f.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, s.remove_prefix(2), prefixed = true;
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2), prefixed = true;
    } else if (p == 'b') {
      base = 2, s.remove_prefix(2), prefixed = true;
    } else {
      // Only the zero is removed: "010" leaves "10" in base 8, which is 8, and "08" fails because
      // 8 is no octal digit. A lone "0" never gets here and is read as decimal.
      base = 8, s.remove_prefix(1), prefixed = true;
    }
  }
  // A bare prefix such as "0x" has nothing left and is malformed.
  if (s.empty()) return Fail(ErrParse);
  uint64_t v = 0;
  bool overflow = false;
  // An underscore may follow the prefix or separate digits, never end the number.
  bool lastUnderscore = false;
  bool anyDigit = false;
  for (char c : s) {
    if (c == '_') {
      // So "0x_ff" gives 255, while "1_000" and "0x1__0" are parse errors.
      if (!prefixed || lastUnderscore) return Fail(ErrParse);
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters give 10 to 35 whatever the base; the comparison with base below rejects those that
      // do not belong.
      d = (c | 0x20) - 'a' + 10;
    } else {
      return Fail(ErrParse);
    }
    if (d >= base) return Fail(ErrParse);
    lastUnderscore = false;
    anyDigit = true;
    // Tested before multiplying, since the product would wrap. In base 10, 18446744073709551615
    // passes and 18446744073709551616 sets the flag. Scanning goes on, so a malformed character
    // later in the text is reported as a parse error and not as a range error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  if (lastUnderscore || !anyDigit) return Fail(ErrParse);
  if (overflow) return Fail(ErrRange);
  return v;
}

// One sign is taken off and the rest read as unsigned, so prefixes work after it: "-0x10" is -16.
Result<int64_t> parseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUnsigned(s);
  if (!u) return Fail(u.error());
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not. Negation is done in unsigned arithmetic because the lowest value has no positive
  // counterpart in int64_t.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (*u > limit) return Fail(ErrRange);
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<double> parseFloat(const std::string& s) {
  // strtod skips leading white space by itself, so it has to be refused beforehand.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return Fail(ErrParse);
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // strtod stops at the first character it cannot use; text left over, as in "1.5x", makes the
  // whole value malformed.
  if (end != clean.c_str() + clean.size()) return Fail(ErrParse);
  // Only overflow counts as out of range: "1e999" fails, while a number too small to represent
  // keeps the tiny or zero result strtod gives.
  if (errno == ERANGE && std::isinf(v)) return Fail(ErrRange);
  return v;
}

Result<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(ErrParse);
}

}  // namespace

// The value is held as a void pointer, and kind alone says what type it points to. setValue and
// parseOne cast by kind, so each definer must pass a matching pair. Defining a name again replaces
// its entry and drops the set's hold on the earlier value.
FlagSet::Flag& FlagSet::define(const std::string& name, Kind kind, std::shared_ptr<void> value,
                               std::string help, std::string defText) {
  Flag& f = flags_[name];
  f = Flag{name, std::move(help), std::move(defText), kind, std::move(value)};
  return f;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& help) {
  auto v = std::make_shared<std::string>(def);
  define(name, Kind::String, v, help, def);
  // The map entry shares ownership, so the address outlives this call and stays good while the set
  // keeps the flag.
  return v.get();
}

void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def,
                        const std::string& help) {
  *p = def;
  // The deleter does nothing because the storage belongs to the caller.
  define(name, Kind::String, std::shared_ptr<void>(p, [](void*) {}), help, def);
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  auto v = std::make_shared<bool>(def);
  define(name, Kind::Bool, v, help, def ? "true" : "false");
  return v.get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& help) {
  auto v = std::make_shared<int64_t>(def);
  define(name, Kind::Int, v, help, std::to_string(def));
  return v.get();
}

uint64_t* FlagSet::Uint(const std::string& name, uint64_t def, const std::string& help) {
  auto v = std::make_shared<uint64_t>(def);
  define(name, Kind::Uint, v, help, std::to_string(def));
  return v.get();
}

double* FlagSet::Float(const std::string& name, double def, const std::string& help) {
  auto v = std::make_shared<double>(def);
  define(name, Kind::Float, v, help, formatFloat(def));
  return v.get();
}

bool FlagSet::WasSet(const std::string& name) const { return Count(name) > 0; }

int FlagSet::Count(const std::string& name) const {
  auto it = set_.find(name);
  return it == set_.end() ? 0 : it->second;
}

// The text is converted before anything is stored, so a bad value leaves the flag as it was.
Result<bool> FlagSet::setValue(Flag& f, const std::string& text) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.value.get()) = text;
      return true;
    case Kind::Bool: {
      auto b = parseBool(text);
      if (!b) return Fail(b.error());
      *static_cast<bool*>(f.value.get()) = *b;
      return true;
    }
    case Kind::Int: {
      auto v = parseSigned(text);
      if (!v) return Fail(v.error());
      *static_cast<int64_t*>(f.value.get()) = *v;
      return true;
    }
    case Kind::Uint: {
      auto v = parseUnsigned(text);
      if (!v) return Fail(v.error());
      *static_cast<uint64_t*>(f.value.get()) = *v;
      return true;
    }
    case Kind::Float: {
      auto v = parseFloat(text);
      if (!v) return Fail(v.error());
      *static_cast<double*>(f.value.get()) = *v;
      return true;
    }
  }
  return true;
}

Error FlagSet::fail(std::string message) const {
  *out_ << message << '\n';
  // The usage follows the message on the same output, and the returned error carries the message
  // again for the caller.
  Usage();
  return Error(std::move(message));
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_(*this);
  } else {
    *out_ << "Usage of " << name_ << ":\n";
    PrintDefaults();
  }
}

// The flag at the front of rest (an argument of two characters or more that begins with a
// dash, other than "--"), with its value.
Status FlagSet::parseOne(std::vector<std::string>& rest) {
  const std::string s = rest.front();
  // Reading s[1] relies on Parse, which sends only arguments of two characters or more here.
  const size_t dashes = s[1] == '-' ? 2 : 1;
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fail(fmt::format("bad flag syntax: {}", s)));
  }
  // From here rest begins with the argument after the flag, which may become its value below.
  rest.erase(rest.begin());
  bool hasValue = false;
  std::string value;
  // The first equals sign splits the argument, so "-in=a=b" gives the value "a=b". "-in=" gives an
  // empty value and does not take the next argument.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the name is not defined, so a command may define its own -h or -help.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(ErrHelp);
    }
    return Fail(fail(fmt::format("flag provided but not defined: -{}", name)));
  }
  Flag& f = it->second;
  // A boolean never takes the next argument: in "-force true" the word "true" stays behind as an
  // argument that is not a flag. Turning one off needs "-force=false".
  if (f.kind == Kind::Bool) {
    if (hasValue) {
      if (auto r = setValue(f, value); !r) {
        return Fail(fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                     r.error().Message())));
      }
    } else {
      *static_cast<bool*>(f.value.get()) = true;
    }
  } else {
    // The next argument is taken whatever it looks like, even with a dash in front, so "-out -"
    // works and "-out -force" sets out to "-force".
    if (!hasValue && !rest.empty()) {
      hasValue = true;
      value = rest.front();
      rest.erase(rest.begin());
    }
    if (!hasValue) return Fail(fail(fmt::format("flag needs an argument: -{}", name)));
    if (auto r = setValue(f, value); !r) {
      return Fail(fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                   r.error().Message())));
    }
  }
  // Counted only once the value is stored, so WasSet stays false for a flag that failed.
  ++set_[name];
  return {};
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  args_.clear();
  while (!rest.empty()) {
    const std::string& s = rest.front();
    if (s == "--") {
      args_.insert(args_.end(), rest.begin() + 1, rest.end());
      break;
    }
    // A lone "-" is an ordinary argument, which lets it stand for a standard stream as the
    // operand.
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      rest.erase(rest.begin());
      continue;
    }
    if (auto st = parseOne(rest); !st) return st;
  }
  std::string* operand = operandText();
  // Done after the whole walk, because the flag itself may come later than the argument. If it was
  // given, the argument stays in args_ and meets the limit below.
  if (operand != nullptr && !args_.empty() && !WasSet(operand_)) {
    *operand = args_.front();
    // Marks the flag as given, so WasSet and Count treat the operand like the flag it stands for.
    ++set_[operand_];
    args_.erase(args_.begin());
  }
  if (args_.size() > allowedArgs_) {
    // Names the first argument past the limit; with the default limit of 0 that is the first one
    // left.
    return Fail(Misuse(fmt::format("unexpected argument {} (run 'ferroglyph {} -h' for its flags)",
                                   Quote(args_[allowedArgs_]), name_)));
  }
  // Tests the value, not whether the flag was given, so "-in=" fails and a default that is not
  // empty satisfies it.
  if (operandRequired_ && operand != nullptr && operand->empty()) {
    Usage();
    return Fail(Errorf("-{} is required", operand_));
  }
  return {};
}

std::string* FlagSet::operandText() {
  if (operand_.empty()) return nullptr;
  auto it = flags_.find(operand_);
  if (it == flags_.end() || it->second.kind != Kind::String) return nullptr;
  return static_cast<std::string*>(it->second.value.get());
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A word between back-quotes in the help text names the value; otherwise the type does.
    std::string help = f.help;
    std::string word;
    // Help such as "write to `FILE`" shows FILE after the flag name and loses the quotes in the
    // text.
    if (auto a = help.find('`'); a != std::string::npos) {
      if (auto b = help.find('`', a + 1); b != std::string::npos) {
        word = help.substr(a + 1, b - a - 1);
        help = help.substr(0, a) + word + help.substr(b + 1);
      }
    }
    if (word.empty()) {
      switch (f.kind) {
        case Kind::String: word = "string"; break;
        case Kind::Bool: break;
        case Kind::Int: word = "int"; break;
        case Kind::Uint: word = "uint"; break;
        case Kind::Float: word = "float"; break;
      }
    }
    if (!word.empty()) line += " " + word;
    // Four characters means a one-letter flag with no value word, like "  -v": its help fits on
    // the same line after a tab. Longer entries put it on the next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Defaults that are empty, false or zero are not printed.
    bool zero = false;
    switch (f.kind) {
      case Kind::String: zero = f.defText.empty(); break;
      case Kind::Bool: zero = f.defText == "false"; break;
      case Kind::Int:
      case Kind::Uint:
      case Kind::Float: zero = f.defText == "0"; break;
    }
    if (!zero) {
      line += f.kind == Kind::String ? fmt::format(" (default {})", Quote(f.defText))
                                     : fmt::format(" (default {})", f.defText);
    }
    *out_ << line << '\n';
  }
}

}  // namespace ferroglyph::cli
