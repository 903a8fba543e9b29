/*
 * Builds the default environment from the process's standard streams, with passphrases read from
 * the terminal.
 */
#include "cli/env.h"

#include <iostream>

#include "platform/console.h"

namespace ferroglyph::cli {

Result<SecureString> readPassphraseFromTerminal(const std::string& prompt);

Env DefaultEnv() {
  Env env;
  env.Stdout = &std::cout;
  env.Stderr = &std::cerr;
  env.Stdin = &std::cin;
  env.ReadPassphrase = readPassphraseFromTerminal;
  // Run turns this on for a -pause command line.
  env.Interactive = false;
  env.StderrIsTerminal = platform::StderrIsConsole();
  return env;
}

}  // namespace ferroglyph::cli
