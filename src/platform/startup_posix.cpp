/*
 * Ignores SIGPIPE process-wide and copies argv from index 1, giving an empty list when argc is 0.
 */
#include <csignal>

#include "platform/startup.h"

namespace ferroglyph::platform {

void StartUp() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> Arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace ferroglyph::platform
