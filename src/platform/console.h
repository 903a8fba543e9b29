// The console: whether standard input is a terminal, reading a line without echo, and whether
// the program was started on a console of its own (a double-click on Windows).
#pragma once

#include <string>

#include "base/error.h"
#include "base/secure.h"

namespace ferroglyph::platform {

// True when standard input is an interactive console.
bool StdinIsConsole();

// True when standard error is an interactive console (a line redrawn in place shows there).
bool StderrIsConsole();

// True when standard output is an interactive console.
bool StdoutIsConsole();

// True when path names an interactive console or terminal device (/dev/tty, CON): what is
// written there lands on somebody's screen.
bool IsConsolePath(const std::string& path);

// Writes `prompt` to standard error, reads one line from the console with echo off, then writes
// a line feed to standard error. The line ends at a line feed; a trailing carriage return is
// dropped. End of input before any byte is the error "EOF".
Result<SecureString> ReadLineNoEcho(const std::string& prompt);

// True when this process is the only one attached to its console (started by double-click).
// Always false where there is no such notion.
bool LaunchedByDoubleClick();

}  // namespace ferroglyph::platform
