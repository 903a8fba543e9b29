#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "platform/interrupt.h"
#include "platform/startup.h"

namespace {

// "ferroglyph <command>: out of memory", written without allocating: for memory that ran out
// outside a command's own handling (reading the arguments, reporting the outcome).
void reportOutOfMemory(int argc, char** argv) {
  int at = 1;
  if (argc > at && std::string_view(argv[at]) == "-pause") ++at;
  std::fputs("ferroglyph", stderr);
  if (argc > at && argv[at][0] != '\0' &&
      std::string_view(argv[at]).find_first_not_of("abcdefghijklmnopqrstuvwxyz") ==
          std::string_view::npos) {
    std::fputs(" ", stderr);
    std::fputs(argv[at], stderr);
  }
  std::fputs(": out of memory\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ferroglyph::platform::InstallInterruptHandler();
    ferroglyph::platform::StartUp();
    std::vector<std::string> args = ferroglyph::platform::Arguments(argc, argv);
    auto env = ferroglyph::cli::DefaultEnv();
    int status = ferroglyph::cli::Run(env, args);
    std::cout.flush();
    std::cerr.flush();
    return status;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    reportOutOfMemory(argc, argv);
    return 1;
  }
}
