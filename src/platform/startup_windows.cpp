#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "platform/startup.h"
#include "platform/windows_text.h"

#include <shellapi.h>

namespace ferroglyph::platform {

namespace {

UINT consoleOutputCodePage = 0;

// How many bytes at the start of `s` end on a whole UTF-8 sequence: a lead byte near the end
// whose continuation bytes have not all arrived is held back with what follows it. Bytes that
// are not UTF-8 are let through as they are.
size_t wholeSequences(const std::string& s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

// Standard output or error when it is a console. The runtime writes an unbuffered stream to
// the console a byte at a time, and the console decodes each write on its own, so a character
// of two or more bytes came out as replacement marks. This buffer writes what it is given at
// once, holding back only the start of a sequence whose end is still to come.
class ConsoleBuf : public std::streambuf {
 public:
  explicit ConsoleBuf(HANDLE h) : h_(h) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    size_t whole = wholeSequences(pending_);
    size_t done = 0;
    while (done < whole) {
      DWORD put = 0;
      if (!WriteFile(h_, pending_.data() + done, static_cast<DWORD>(whole - done), &put,
                     nullptr) ||
          put == 0) {
        pending_.clear();
        return 0;
      }
      done += put;
    }
    pending_.erase(0, whole);
    return n;
  }

 private:
  HANDLE h_;
  std::string pending_;
};

void writeWholeCharacters(std::ostream& stream, DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return;
  // Never destroyed: the runtime flushes the standard streams after static objects are gone.
  auto* buf = new ConsoleBuf(h);
  stream.flush();
  stream.rdbuf(buf);
}

}  // namespace

// Also called by an interruption, which ends the process without the exit handlers.
void restoreConsoleOutputCodePage() {
  if (consoleOutputCodePage != 0) SetConsoleOutputCP(consoleOutputCodePage);
}

void StartUp() {
  // Output bytes go out as they are: no line feed turns into CR LF, no byte 26 ends the input.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Everything the program prints is UTF-8, so the console is told to show it as UTF-8 (file
  // names outside the local code page included). The console outlives us and belongs to
  // whoever opened it, so its own code page is put back on the way out.
  UINT before = GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    consoleOutputCodePage = before;
    std::atexit(restoreConsoleOutputCodePage);
  }
  writeWholeCharacters(std::cout, STD_OUTPUT_HANDLE);
  writeWholeCharacters(std::cerr, STD_ERROR_HANDLE);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // The UTF-16 command line, whatever code page argv was converted to.
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(win::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace ferroglyph::platform
