#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // A child process that exits early must show up as a write error, not end this program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = ferroglyph::cli::DefaultEnv();
  int status = ferroglyph::cli::Run(env, args);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
