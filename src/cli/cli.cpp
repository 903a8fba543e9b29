/*
 * Routes a command line to its handler and turns the outcome into an exit status. Run deals with
 * an empty line and a leading -pause, then gives the rest to dispatch, which answers the help and
 * version flags itself before searching the command table. Handlers run inside runGuarded, so
 * exhausted memory or threads come back as an error like any other.
 */
#include "cli/cli.h"

#include <iostream>
#include <new>
#include <system_error>

#include "base/format.h"
#include "platform/console.h"

namespace ferroglyph::cli {

const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"encode", "encrypt a file and carry it as video", runEncode},
      {"decode", "recover a file from a video", runDecode},
      {"keygen", "generate a hybrid X25519 + ML-KEM-768 identity", runKeygen},
      {"identity", "show the identity on this machine: its public half and fingerprint",
       runIdentity},
      {"seal", "encrypt a file into a .fgly container, without the video step", runSeal},
      {"open", "decrypt a .fgly container back to the original file", runOpen},
      {"estimate", "report the video cost of encoding a file, before encoding it", runEstimate},
      {"simulate", "measure which re-encoding qualities a profile survives", runSimulate},
      {"gui", "open the graphical interface in your browser", runGUI},
      // The help text names Windows, where the integration is Explorer's menu entries and the
      // .fgly type in the registry; on Linux the same command installs a .fgly file type and
      // desktop entries under the user's data directory ($XDG_DATA_HOME) instead (shell.h).
      {"shell", "add or remove the right-click and double-click integration (Windows)",
       runShell},
      {"profiles", "list the available channel profiles", runProfiles},
      {"version", "print the version", runVersion},
  };
  return table;
}

void usage(std::ostream& w) {
  size_t width = 0;
  // The longest name sets the column: at eight letters, as in identity, gui gets five blanks of
  // padding before the two that separate it from its help.
  for (const auto& c : Commands()) width = std::max(width, std::string_view(c.Name).size());
  w << fmt::format("ferroglyph {}\n\n", Version);
  w << "Post-quantum encrypted containers, on their way to becoming video.\n";
  w << "\nUsage:\n  ferroglyph <command> [flags]\n\nCommands:\n";
  for (const auto& c : Commands()) w << fmt::format("  {:<{}}  {}\n", c.Name, width, c.Help);
  w << "\nRun 'ferroglyph <command> -h' for the flags of a command.\n";
  w << "Add -version for the version, -help for this text.\n";
  w << "\nencode, decode and simulate need FFmpeg on the system; nothing else does.\n";
}

void pauseBeforeClosing(Env& env) {
  // A null Stdin means there is nobody to wait for. Otherwise one character is read, and end of
  // input ends the wait as well.
  if (env.Stdin == nullptr) return;
  *env.Stdout << "\nPress Enter to close this window. " << std::flush;
  char c;
  env.Stdin->read(&c, 1);
}

namespace {

// Runs a handler with running out of memory, or of threads, turned into an ordinary failure:
// the exception unwinds the handler first, so its scoped clean-up removes the temporary outputs
// it made.
Status runGuarded(Status (*handler)(Env&, const std::vector<std::string>&), Env& env,
                  const std::vector<std::string>& args) {
  // Only these two exception types become errors; any other passes through to the caller.
  try {
    return handler(env, args);
  } catch (const std::bad_alloc&) {
    return Fail(Errorf("out of memory (the command needs more than the system would give it)"));
  } catch (const std::system_error& e) {
    // What the thread library throws when the system will not start a thread.
    return Fail(Errorf("out of system resources ({})", e.what()));
  }
}

}  // namespace

// Every error gives 1 here: unlike dispatch, this does not single out ErrHelp or ErrMisuse, and it
// leaves env.Advice unprinted. Run uses it when no command was typed, so the message names only
// the program.
int runOrFail(Env& env, Status (*handler)(Env&, const std::vector<std::string>&),
              const std::vector<std::string>& args) {
  auto r = runGuarded(handler, env, args);
  if (!r) {
    *env.Stderr << fmt::format("ferroglyph: {}\n", r.error().Message());
    return 1;
  }
  return 0;
}

namespace {

// args must not be empty, since front() is taken unchecked; Run makes sure of that on both of its
// paths here.
int dispatch(Env& env, const std::vector<std::string>& args) {
  const std::string& first = args.front();
  // Help that was asked for goes to Stdout with status 0; the same text after an unknown command
  // goes to Stderr with status 2.
  if (first == "-h" || first == "help" || first == "-help" || first == "--help") {
    usage(*env.Stdout);
    return 0;
  }
  if (first == "-v" || first == "-version" || first == "--version") {
    *env.Stdout << Version << '\n';
    return 0;
  }
  for (const auto& c : Commands()) {
    if (first != c.Name) continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    auto r = runGuarded(c.Run, env, rest);
    if (r) return 0;
    // Checked before the message is written, so a request for a command's help ends with status 2
    // and no error line.
    if (r.error().Is(ErrHelp)) return 2;
    *env.Stderr << fmt::format("ferroglyph {}: {}\n", c.Name, r.error().Message());
    // Read after the handler has returned, so advice it left in env is shown below its error.
    if (!env.Advice.empty()) *env.Stderr << env.Advice << '\n';
    return r.error().Is(ErrMisuse) ? 2 : 1;
  }
  *env.Stderr << fmt::format("ferroglyph: unknown command {}\n\n", Quote(first));
  usage(*env.Stderr);
  return 2;
}

}  // namespace

int Run(Env& env, const std::vector<std::string>& args) {
  if (args.empty()) {
    if (platform::LaunchedByDoubleClick()) {
      *env.Stdout << "Opening the FerroGlyph interface in your browser.\n"
                  << "This window has to stay open while you use it.\n"
                  << "\nFor the command line instead, run: ferroglyph -help\n";
      return runOrFail(env, runGUI, {});
    }
    usage(*env.Stderr);
    return 2;
  }
  if (args.front() == "-pause") {
    if (args.size() == 1) {
      usage(*env.Stderr);
      return 2;
    }
    // Set before dispatch so that the handler sees it. For -pause open a.fgly, rest becomes open
    // a.fgly; a second -pause would be looked up as a command and rejected.
    env.Interactive = true;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    int status = dispatch(env, rest);
    // Both streams are flushed so that results and errors are on screen before the prompt; status
    // is already held, so the pause cannot change it.
    env.Stdout->flush();
    env.Stderr->flush();
    pauseBeforeClosing(env);
    return status;
  }
  return dispatch(env, args);
}

FlagSet newFlagSet(Env& env, const std::string& name, const std::string& synopsis) {
  FlagSet fs(name, *env.Stderr);
  // name and synopsis are captured by value because the closure leaves with the returned set,
  // while the references may be to temporaries, as in runVersion.
  fs.SetUsage([name, synopsis](const FlagSet& f) {
    f.Output() << fmt::format("Usage: ferroglyph {} {}\n\n", name, synopsis);
    f.PrintDefaults();
  });
  return fs;
}

Status runVersion(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "version", "");
  // Parsing comes first even with no flags defined, so a parse error is returned before anything
  // is printed.
  if (auto r = fs.Parse(args); !r) return r;
  *env.Stdout << Version << '\n';
  return {};
}

}  // namespace ferroglyph::cli
