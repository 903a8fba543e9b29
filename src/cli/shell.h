// The shell command: ties the program into the desktop for the current user only. On a system
// with a class registry it writes the Explorer menu entries and the .fgly file type under
// HKEY_CURRENT_USER\Software\Classes; elsewhere it installs a shared-mime-info type, its icon
// and two desktop entries under the user's data directory ($XDG_DATA_HOME). Both forms have the
// same three actions (register, unregister, status) and the same texts.
//
// The logic runs against ShellSystem, the handful of system operations it needs, so that tests
// give it an in-memory registry, a made-up program path and a temporary data directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/env.h"
#include "platform/registry.h"

namespace ferroglyph::cli {

struct ShellSystem {
  // The user's registry; null where associations live in the desktop data directory.
  platform::Registry* Registry = nullptr;
  // The desktop data directory ($XDG_DATA_HOME when it is an absolute path, else
  // ~/.local/share); used without a registry.
  Result<std::string> DataHome;
  // The running program's executable path, and a path made absolute.
  std::function<Result<std::string>()> ExecutablePath;
  std::function<Result<std::string>(const std::string&)> Absolute;
  // Any failure to read the file's status counts as absent.
  std::function<bool(const std::string&)> FileExists;
  // Tells the desktop that file associations changed.
  std::function<void()> NotifyAssociationsChanged;
  // Runs a helper program found on PATH with the arguments. A helper that is not there is
  // skipped with success.
  std::function<Status(const std::string& name, const std::vector<std::string>& args)> RunHelper;
};

// The system's own operations. The holder keeps the registry alive while `sys` is used.
struct SystemShell {
  std::unique_ptr<platform::Registry> registry;
  ShellSystem sys;
};
SystemShell systemShell();

// The command with its system given: parses the action word and runs it.
Status runShellWith(Env& env, const std::vector<std::string>& args, const ShellSystem& sys);

Status shellRegister(Env& env, const ShellSystem& sys);
Status shellUnregister(Env& env, const ShellSystem& sys);
Status shellStatus(Env& env, const ShellSystem& sys);
void notifyShell(const ShellSystem& sys);

// Shared by both forms: the program's own absolute path ("cannot locate this program: ..."),
// the lines that tell whether the registered program still exists (nothing for an empty path),
// and the answer when nothing is registered.
Result<std::string> shellProgramPath(const ShellSystem& sys);
void shellReportProgram(Env& env, const ShellSystem& sys, const std::string& path);
void shellNotRegistered(Env& env);

// The desktop data directory form.
Status desktopRegister(Env& env, const ShellSystem& sys);
Status desktopUnregister(Env& env, const ShellSystem& sys);
Status desktopStatus(Env& env, const ShellSystem& sys);

// Desktop-entry helpers, exposed for tests.
// One argument of an Exec line, quoted: between double quotes, with ", `, $ and \ escaped by a
// backslash and % doubled.
std::string quoteExecArgument(std::string_view arg);
// A value as written in a desktop entry file: backslash, line feed, tab and carriage return
// escaped.
std::string escapeDesktopValue(std::string_view value);
// The reverse of escapeDesktopValue.
std::string unescapeDesktopValue(std::string_view value);
// The program path of an Exec value that begins with a quoted argument; empty when it does not
// begin with one or the argument is empty or unterminated.
std::string execProgramPath(std::string_view exec);

}  // namespace ferroglyph::cli
