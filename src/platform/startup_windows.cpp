#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/startup.h"
#include "platform/windows_text.h"

#include <shellapi.h>

namespace ferroglyph::platform {

namespace {

UINT consoleOutputCodePage = 0;

void restoreConsoleOutputCodePage() {
  if (consoleOutputCodePage != 0) SetConsoleOutputCP(consoleOutputCodePage);
}

}  // namespace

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
