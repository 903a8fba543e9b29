// What the entry point asks of the system before anything else runs.
#pragma once

#include <string>
#include <vector>

namespace ferroglyph::platform {

// Sets the process up: on POSIX, SIGPIPE is ignored, so a child process or reader that goes
// away shows up as a write error instead of ending the program; on Windows, standard input,
// output and error are switched to binary mode, so output bytes are never translated, and the
// console (if any) shows output as UTF-8 until the program exits.
void StartUp();

// The command-line arguments after the program name, as UTF-8. On Windows they are taken from
// the UTF-16 command line, whatever argv holds.
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace ferroglyph::platform
