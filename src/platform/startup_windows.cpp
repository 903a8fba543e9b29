#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/startup.h"
#include "platform/windows_text.h"

#include <shellapi.h>

namespace ferroglyph::platform {

void StartUp() {
  // Output bytes go out as they are: no line feed turns into CR LF, no byte 26 ends the input.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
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
