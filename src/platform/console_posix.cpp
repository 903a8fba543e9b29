#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/interrupt.h"

namespace ferroglyph::platform {

bool StdinIsConsole() { return isatty(STDIN_FILENO) == 1; }

bool StderrIsConsole() { return isatty(STDERR_FILENO) == 1; }

bool StdoutIsConsole() { return isatty(STDOUT_FILENO) == 1; }

bool IsConsolePath(const std::string& path) {
  // Opened without waiting (a FIFO with no reader fails rather than blocks) and without
  // becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool tty = isatty(fd) == 1;
  ::close(fd);
  return tty;
}

bool LaunchedByDoubleClick() { return false; }

Result<SecureString> ReadLineNoEcho(const std::string& prompt) {
  // Echo goes off before the prompt appears, and nothing typed is flushed: whatever the user
  // types after seeing the prompt is read, however fast it comes.
  termios old{};
  bool restore = false;
  if (tcgetattr(STDIN_FILENO, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) {
      restore = true;
      RestoreConsoleOnInterrupt([old] { tcsetattr(STDIN_FILENO, TCSANOW, &old); });
    }
  }
  (void)!write(STDERR_FILENO, prompt.data(), prompt.size());
  SecureString line;
  line.mut().reserve(512);  // few passphrases outgrow it, so few copies are left to chance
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
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    RestoreConsoleOnInterrupt(nullptr);
  }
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
