#include "platform/process.h"

namespace ferroglyph::platform {

const Error ErrCancelled = Error::Kind("operation cancelled");

Status CancelToken::Err() const {
  if (Cancelled()) return Fail(ErrCancelled);
  return {};
}

std::string QuoteWindowsArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stand.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they are doubled too.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace ferroglyph::platform
