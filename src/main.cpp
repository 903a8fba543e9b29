#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/interrupt.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  ferroglyph::platform::InstallInterruptHandler();
  ferroglyph::platform::StartUp();
  std::vector<std::string> args = ferroglyph::platform::Arguments(argc, argv);
  auto env = ferroglyph::cli::DefaultEnv();
  int status = ferroglyph::cli::Run(env, args);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
