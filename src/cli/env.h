// The command environment handed to every command handler.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/secure.h"

namespace ferroglyph::cli {

struct Env {
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  std::istream* Stdin = nullptr;  // may be absent
  // The terminal passphrase reader; may be absent.
  std::function<Result<SecureString>(const std::string& prompt)> ReadPassphrase;
  // True only when the run began with -pause.
  bool Interactive = false;
  // True when Stderr is the process's standard error and that is a terminal: long work may
  // then show a progress line there.
  bool StderrIsTerminal = false;
  // One line of advice that the dispatcher prints on Stderr after a failing command's message:
  // what the failure most likely means and what to try. Set by the command as it fails.
  std::string Advice;
};

// Standard output, error and input of the process, the terminal passphrase reader, not
// interactive.
Env DefaultEnv();

// The command handler signature: the environment and the arguments after the command name.
using Handler = std::function<Status(Env&, const std::vector<std::string>&)>;

}  // namespace ferroglyph::cli
