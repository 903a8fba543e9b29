#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace ferroglyph::platform {

bool StdinIsConsole() { return isatty(STDIN_FILENO) == 1; }

bool LaunchedByDoubleClick() { return false; }

Result<SecureString> ReadLineNoEcho(const std::string& prompt) {
  (void)!write(STDERR_FILENO, prompt.data(), prompt.size());
  termios old{};
  bool restore = false;
  if (tcgetattr(STDIN_FILENO, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) restore = true;
  }
  SecureString line;
  bool gotAny = false;
  int err = 0;
  for (;;) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    gotAny = true;
    if (c == '\n') break;
    line.mut().push_back(c);
  }
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  (void)!write(STDERR_FILENO, "\n", 1);
  if (err != 0) return Fail(Errorf("{}", std::strerror(err)));
  if (!gotAny) return Fail(Errorf("EOF"));
  if (!line.empty() && line.str().back() == '\r') {
    line.mut().back() = '\0';
    line.mut().pop_back();
  }
  return line;
}

}  // namespace ferroglyph::platform
