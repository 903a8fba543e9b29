// A stand-in for the outside programs the tests drive (FFmpeg, ffprobe, yt-dlp): one program,
// copied under a tool's name, that does what a script beside it says. A copy at <dir>/<name>
// (<name>.exe on Windows) reads <dir>/<name>.script and runs its lines in order:
//
//   args PATH             writes each argument, followed by a line feed, to PATH
//   cwd PATH              writes the working directory and a line feed to PATH
//   env NAME PATH         writes the variable's value and a line feed to PATH ("(unset)" if unset)
//   stdout COUNT TEXT     writes TEXT COUNT times to standard output
//   stderr COUNT TEXT     the same to standard error
//   cat PATH              copies the file to standard output
//   drain [PATH]          reads standard input to its end (kept in PATH when given)
//   file PATH COUNT TEXT  creates PATH holding TEXT COUNT times ("file PATH 0" makes it empty)
//   sleep MILLISECONDS    waits
//   exit STATUS           ends here with that status
//
// Operands are separated by one space; PATH, when not last, holds no space. TEXT is the rest of
// the line with the escapes \n \r \t \0 \\ and \xHH. In a PATH, {FLAG} stands for the argument
// that follows FLAG on the command line. A command that fails ends the run with status 1 and a
// line on standard error, unless the line begins with '-', which carries on with the next line.
// After the last line the status is 0; without a script it is 2.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/exepath.h"
#include "platform/lookpath.h"
#include "platform/startup.h"
#include "platform/tempdir.h"

namespace {

using ferroglyph::platform::PathFromUtf8;
using ferroglyph::platform::Utf8FromPath;

struct Failed {
  std::string what;
};

std::vector<std::string> gArgs;

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        if (i + 2 >= s.size()) throw Failed{"short \\x escape"};
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// {FLAG} replaced by the argument after FLAG.
std::string expand(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    size_t open = path.find('{', i);
    if (open == std::string::npos) {
      out += path.substr(i);
      break;
    }
    size_t close = path.find('}', open);
    if (close == std::string::npos) throw Failed{"unclosed { in " + path};
    out += path.substr(i, open - i);
    std::string flag = path.substr(open + 1, close - open - 1);
    size_t at = 0;
    while (at < gArgs.size() && gArgs[at] != flag) ++at;
    if (at + 1 >= gArgs.size()) throw Failed{"no argument after " + flag};
    out += gArgs[at + 1];
    i = close + 1;
  }
  return out;
}

std::ofstream create(const std::string& path) {
  std::ofstream f(PathFromUtf8(expand(path)), std::ios::binary | std::ios::trunc);
  if (!f) throw Failed{"cannot create " + path};
  return f;
}

// Writes text count times, in blocks, so that a large count costs few writes.
void repeat(std::ostream& out, const std::string& text, long long count) {
  if (text.empty() || count <= 0) return;
  std::string block;
  long long per = std::max<long long>(1, 65536 / static_cast<long long>(text.size()));
  for (long long i = 0; i < per && i < count; ++i) block += text;
  long long left = count;
  while (left > 0 && out) {
    long long n = std::min(left, per);
    out.write(block.data(), static_cast<std::streamsize>(n * static_cast<long long>(text.size())));
    left -= n;
  }
  out.flush();
  if (!out) throw Failed{"write failed"};
}

// Splits "a b rest of line" into n operands, the last taking the rest.
std::vector<std::string> operands(const std::string& rest, size_t n) {
  std::vector<std::string> out;
  size_t i = 0;
  while (out.size() + 1 < n) {
    size_t sp = rest.find(' ', i);
    if (sp == std::string::npos) {
      out.push_back(rest.substr(i));
      i = rest.size() + 1;
      break;
    }
    out.push_back(rest.substr(i, sp - i));
    i = sp + 1;
  }
  if (out.size() < n) out.push_back(i <= rest.size() ? rest.substr(i) : "");
  return out;
}

long long number(const std::string& s) {
  try {
    size_t used = 0;
    long long v = std::stoll(s, &used);
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  throw Failed{"not a number: " + s};
}

void run(const std::string& command, const std::string& rest) {
  if (command == "args") {
    auto f = create(rest);
    for (const auto& a : gArgs) f << a << '\n';
  } else if (command == "cwd") {
    create(rest) << Utf8FromPath(std::filesystem::current_path()) << '\n';
  } else if (command == "env") {
    auto o = operands(rest, 2);
    create(o[1]) << ferroglyph::platform::GetEnv(o[0]).value_or("(unset)") << '\n';
  } else if (command == "stdout" || command == "stderr") {
    auto o = operands(rest, 2);
    repeat(command == "stdout" ? std::cout : std::cerr, unescape(o[1]), number(o[0]));
  } else if (command == "cat") {
    std::ifstream in(PathFromUtf8(expand(rest)), std::ios::binary);
    if (!in) throw Failed{"cannot open " + rest};
    std::cout << in.rdbuf();
    std::cout.flush();
    if (!std::cout) throw Failed{"write failed"};
  } else if (command == "drain") {
    std::stringstream all;
    all << std::cin.rdbuf();
    if (!rest.empty()) create(rest) << all.str();
  } else if (command == "file") {
    auto o = operands(rest, 3);
    auto f = create(o[0]);
    repeat(f, unescape(o[2]), number(o[1]));
  } else if (command == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(rest)));
  } else if (command == "exit") {
    std::cout.flush();
    std::cerr.flush();
    std::exit(static_cast<int>(number(rest)));
  } else {
    throw Failed{"unknown command " + command};
  }
}

// <dir>/<name>.script for the copy at <dir>/<name><executable suffix>.
std::string scriptPath() {
  auto self = ferroglyph::platform::ExecutablePath();
  if (!self) return {};
  std::string p = *self;
  std::string_view suffix = ferroglyph::platform::ExeSuffix;
  if (!suffix.empty() && p.size() > suffix.size()) {
    std::string tail = p.substr(p.size() - suffix.size());
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == suffix) p.resize(p.size() - suffix.size());
  }
  return p + ".script";
}

}  // namespace

int main(int argc, char** argv) {
  ferroglyph::platform::StartUp();
  std::ios::sync_with_stdio(true);
  gArgs = ferroglyph::platform::Arguments(argc, argv);
  std::string script = scriptPath();
  std::ifstream in(PathFromUtf8(script), std::ios::binary);
  if (!in) {
    std::cerr << "standin: no script at " << script << '\n';
    return 2;
  }
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    bool carryOn = line.front() == '-';
    if (carryOn) line.erase(0, 1);
    size_t sp = line.find(' ');
    std::string command = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    try {
      run(command, rest);
    } catch (const Failed& f) {
      if (carryOn) continue;
      std::cerr << "standin: " << command << ": " << f.what << '\n';
      return 1;
    }
  }
  return 0;
}
