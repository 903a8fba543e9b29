/*
 * Adds, removes and reports the Explorer menu entries and the .fgly file type through a registry
 * interface, and dispatches the shell command's actions. runShell builds the real system
 * operations with systemShell and passes them to runShellWith, which picks the registry form when
 * a registry is present and the desktop form otherwise. Registering writes the program's absolute
 * path, in double quotes, into each command value; status later reads one of those values back and
 * takes the path out of the quotes to test whether the program still exists. The registry
 * functions dereference sys.Registry unchecked, so they must be reached only when it is set.
 */
#include "cli/shell.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "cli/cli.h"
#include "platform/env.h"
#include "platform/exepath.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/lookpath.h"
#include "platform/process.h"
#include "platform/tempdir.h"

namespace ferroglyph::cli {

namespace {

constexpr const char* kClasses = "Software\\Classes";

// One entry becomes two registry keys: the verb key, holding label, icon and optional filter, and
// a "command" key below it. Q is the program path in double quotes.
struct MenuEntry {
  const char* verbKey;    // below Software\Classes
  const char* label;
  int icon;               // icon group index after "Q,"
  // A filter Explorer evaluates per file; the encrypt entry uses it to stay off *.fgly names.
  const char* appliesTo;  // null: not written
  // With the program at C:\T\f.exe the open verb's command becomes "C:\T\f.exe" -pause open -in
  // "%1". Explorer replaces %1 with the clicked file and %V with the folder, so both stay quoted
  // in case of spaces.
  const char* command;    // after "Q "
};

// The three menu entries, written in this order.
constexpr MenuEntry kMenuEntries[] = {
    {"*\\shell\\FerroGlyphEncrypt", "Encrypt with FerroGlyph", 0,
     "NOT System.FileName:\"*.fgly\"", "-pause seal -in \"%1\" -to-self"},
    {"FerroGlyph.Container\\shell\\open", "Decrypt with FerroGlyph", 1, nullptr,
     "-pause open -in \"%1\""},
    {"Directory\\Background\\shell\\FerroGlyphIdentity", "Create a FerroGlyph identity here", 0,
     nullptr, "-pause keygen -out \"%V\\identity.fglykey\""},
};

// The keys unregister removes, children before their parents.
constexpr const char* kRemovedKeys[] = {
    "*\\shell\\FerroGlyphEncrypt\\command",
    "*\\shell\\FerroGlyphEncrypt",
    "Directory\\Background\\shell\\FerroGlyphIdentity\\command",
    "Directory\\Background\\shell\\FerroGlyphIdentity",
    "FerroGlyph.Container\\shell\\open\\command",
    "FerroGlyph.Container\\shell\\open",
    "FerroGlyph.Container\\shell",
    "FerroGlyph.Container\\DefaultIcon",
    "FerroGlyph.Container",
    ".fgly",
};

// Status treats this one key as the sign of registration, so it must keep matching the encrypt
// verb in kMenuEntries.
constexpr const char* kStatusKey = "*\\shell\\FerroGlyphEncrypt\\command";

std::string classesPath(std::string_view key) { return fmt::format("{}\\{}", kClasses, key); }

// Sets the values of an open key in order and closes it; a failed set also closes the key and
// is returned unchanged.
Status setValues(platform::Registry& reg, platform::Registry::Key key,
                 const std::vector<std::pair<std::string, std::string>>& values) {
  // An empty name sets the key's default value, which is where Explorer looks for a label or a
  // command.
  for (const auto& [name, data] : values) {
    if (auto st = reg.SetString(key, name, data); !st) {
      reg.CloseKey(key);
      return st;
    }
  }
  reg.CloseKey(key);
  return {};
}

// The path between the leading pair of double quotes of a registered command line, or empty.
std::string quotedProgram(std::string_view command) {
  if (command.size() < 2 || command.front() != '"') return {};
  size_t close = command.find('"', 1);
  // A closing quote at index 1 means an empty path. For "C:\a.exe" -pause the closing quote is at
  // index 9, and the 8 characters from index 1 give C:\a.exe.
  if (close == std::string_view::npos || close < 2) return {};
  return std::string(command.substr(1, close - 1));
}

// $XDG_DATA_HOME when it is an absolute path (a relative one is ignored), else ~/.local/share.
Result<std::string> desktopDataHome() {
  if (auto v = platform::GetEnv("XDG_DATA_HOME"); v && !v->empty() && v->front() == '/') {
    return *v;
  }
  auto home = platform::HomeDir();
  if (!home) return Fail(home.error());
  return *home + "/.local/share";
}

}  // namespace

// The path is made absolute because it is stored and used later, when the working directory is a
// different one.
Result<std::string> shellProgramPath(const ShellSystem& sys) {
  auto exe = sys.ExecutablePath();
  if (!exe) return Fail(Wrapf(exe.error(), "cannot locate this program: {}"));
  return sys.Absolute(*exe);
}

Status shellRegister(Env& env, const ShellSystem& sys) {
  auto p = shellProgramPath(sys);
  if (!p) return Fail(p.error());
  const std::string& P = *p;
  // The quotes keep a path with spaces in one piece, and quotedProgram depends on them when status
  // reads the command back.
  const std::string Q = "\"" + P + "\"";
  platform::Registry& reg = *sys.Registry;

  for (const MenuEntry& e : kMenuEntries) {
    const std::string verbPath = classesPath(e.verbKey);
    auto key = reg.CreateKey(verbPath);
    // Wrapf passes the wrapped error as argument 0 and the path as argument 1, hence the numbered
    // placeholders.
    if (!key) return Fail(Wrapf(key.error(), "creating {1}: {0}", verbPath));
    std::vector<std::pair<std::string, std::string>> values = {
        {"", e.label}, {"Icon", fmt::format("{},{}", Q, e.icon)}};
    if (e.appliesTo != nullptr) values.emplace_back("AppliesTo", e.appliesTo);
    if (auto st = setValues(reg, *key, values); !st) return st;

    auto cmd = reg.CreateKey(verbPath + "\\command");
    if (!cmd) return Fail(Wrapf(cmd.error(), "creating {1}\\command: {0}", verbPath));
    if (auto st = setValues(reg, *cmd, {{"", fmt::format("{} {}", Q, e.command)}}); !st) {
      return st;
    }
  }

  // The file type. Its description is only a name shown by Explorer: failing to set it leaves
  // the type working, so it is not a reason to stop.
  auto type = reg.CreateKey(classesPath("FerroGlyph.Container"));
  if (!type) return Fail(type.error());
  (void)reg.SetString(*type, "", "FerroGlyph encrypted container");
  // Closed by hand because setValues, which closes keys itself, would have turned a failed
  // description into an error.
  reg.CloseKey(*type);

  auto icon = reg.CreateKey(classesPath("FerroGlyph.Container\\DefaultIcon"));
  if (!icon) return Fail(icon.error());
  if (auto st = setValues(reg, *icon, {{"", Q + ",1"}}); !st) return st;

  // The extension's default value names the file type. It is written last, so .fgly is not pointed
  // at the type before its open command and icon are in place.
  auto ext = reg.CreateKey(classesPath(".fgly"));
  if (!ext) return Fail(ext.error());
  if (auto st = setValues(reg, *ext, {{"", "FerroGlyph.Container"}}); !st) return st;

  notifyShell(sys);

  std::ostream& out = *env.Stdout;
  out << fmt::format("Shell integration registered, pointing at:\n  {}\n", P);
  out << "\n  Right-click a file        Encrypt with FerroGlyph, sealed for this machine\n"
         "  Right-click a .fgly       Decrypt with FerroGlyph\n"
         "  Double-click a .fgly      decrypts it too, it is the default action\n"
         "  Right-click in a folder   creates an identity in THAT folder\n"
         "\n  Encrypting is deliberately absent from the menu of a .fgly: re-encrypting a "
         "container is the one thing nobody wants there.\n"
         "\nThat path is recorded as it stands. Move or rename this program and the\n"
         "entries stop working; run 'ferroglyph shell register' again to repair them.\n";
  return {};
}

// Goes on after a failed deletion, reporting it on standard error, and still returns success. Keys
// already gone are passed over silently, so it can be run twice.
Status shellUnregister(Env& env, const ShellSystem& sys) {
  platform::Registry& reg = *sys.Registry;
  for (const char* k : kRemovedKeys) {
    const std::string path = classesPath(k);
    auto st = reg.DeleteKey(path);
    if (!st && !st.error().Is(platform::ErrKeyNotFound)) {
      *env.Stderr << fmt::format("  could not remove {}: {}\n", path, st.error());
    }
  }
  notifyShell(sys);
  *env.Stdout << "Shell integration removed.\n";
  return {};
}

void shellReportProgram(Env& env, const ShellSystem& sys, const std::string& path) {
  if (path.empty()) return;
  std::ostream& out = *env.Stdout;
  if (!sys.FileExists(path)) {
    out << fmt::format("\n  WARNING: {} no longer exists.\n", path);
    out << "  The menu entries will do nothing. Run 'ferroglyph shell register' to repair.\n";
  } else {
    out << "\n  The program it points at exists.\n";
  }
}

void shellNotRegistered(Env& env) {
  *env.Stdout << "Shell integration is not registered.\n"
                 "Run 'ferroglyph shell register' to add it.\n";
}

// A key that cannot be opened, for whatever reason, reads as "not registered" and counts as
// success; a key that opens but has no readable command is an error.
Status shellStatus(Env& env, const ShellSystem& sys) {
  platform::Registry& reg = *sys.Registry;
  auto key = reg.OpenKey(classesPath(kStatusKey));
  if (!key) {
    shellNotRegistered(env);
    return {};
  }
  auto command = reg.ReadDefault(*key);
  if (!command) {
    reg.CloseKey(*key);
    return Fail(command.error());
  }
  *env.Stdout << fmt::format("Shell integration is registered:\n  {}\n", *command);
  shellReportProgram(env, sys, quotedProgram(*command));
  reg.CloseKey(*key);
  return {};
}

// Calling an empty std::function would throw, so a ShellSystem that leaves this operation unset
// just skips the notification.
void notifyShell(const ShellSystem& sys) {
  if (sys.NotifyAssociationsChanged) sys.NotifyAssociationsChanged();
}

Status runShellWith(Env& env, const std::vector<std::string>& args, const ShellSystem& sys) {
  auto fs = newFlagSet(env, "shell", "register | unregister | status");
  fs.AllowArgs(1);
  if (auto st = fs.Parse(args); !st) return st;
  const std::string action = fs.Args().empty() ? std::string() : fs.Args().front();
  const bool registry = sys.Registry != nullptr;
  if (action == "register") return registry ? shellRegister(env, sys) : desktopRegister(env, sys);
  if (action == "unregister") {
    return registry ? shellUnregister(env, sys) : desktopUnregister(env, sys);
  }
  // Without an action word the command falls back to status, which changes nothing.
  if (action == "status" || action.empty()) {
    return registry ? shellStatus(env, sys) : desktopStatus(env, sys);
  }
  fs.Usage();
  return Fail(Errorf("unknown action {}", Quote(action)));
}

// The local holder owns the registry that sys points to, so it has to live until runShellWith
// returns.
Status runShell(Env& env, const std::vector<std::string>& args) {
  SystemShell s = systemShell();
  return runShellWith(env, args, s.sys);
}

SystemShell systemShell() {
  SystemShell s;
  s.registry = platform::UserRegistry();
  // A borrowed pointer: moving the holder keeps it valid, since the registry object itself stays
  // put. A null one selects the desktop form.
  s.sys.Registry = s.registry.get();
  // Stored as a Result without checking, so a home directory that cannot be found matters only to
  // the desktop form, which reads it.
  s.sys.DataHome = desktopDataHome();
  s.sys.ExecutablePath = [] { return platform::ExecutablePath(); };
  s.sys.Absolute = [](const std::string& p) -> Result<std::string> {
    namespace fs = std::filesystem;
    // With an error_code, a failure comes back as a value instead of an exception.
    std::error_code ec;
    fs::path abs = fs::absolute(platform::PathFromUtf8(p), ec);
    if (ec) return Fail(Errorf("{}: {}", p, ec.message()));
    return platform::Utf8FromPath(abs);
  };
  s.sys.FileExists = [](const std::string& p) { return platform::Stat(p).has_value(); };
  s.sys.NotifyAssociationsChanged = [] { platform::NotifyAssociationsChanged(); };
  s.sys.RunHelper = [](const std::string& name, const std::vector<std::string>& args) -> Status {
    auto path = platform::LookPath(name);
    if (!path) return {};
    platform::Command cmd;
    cmd.Path = *path;
    cmd.Args = args;
    platform::Process proc(std::move(cmd));
    // Nothing cancels this token, so Wait lasts until the helper ends by itself.
    platform::CancelToken never;
    if (auto st = proc.Start(never); !st) return st;
    if (auto st = proc.Wait(); !st) {
      std::string detail = proc.Stderr();
      // Trailing line ends are dropped so that the text sits at the end of a one-line message:
      // "bad type\r\n" becomes "bad type", placed after the process error and a colon. If nothing
      // remains, the process error is returned alone.
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
        detail.pop_back();
      }
      if (detail.empty()) return st;
      return Fail(Wrapf(st.error(), "{}: {}", detail));
    }
    return {};
  };
  return s;
}

}  // namespace ferroglyph::cli
