// Child processes: an executable run with an argument vector (never through a shell), its
// standard input and output optionally piped to the caller, its standard error collected on a
// thread of its own, always waited for, and killed when a cancellation token fires.
//
// Also the cancellation token itself, which the web interface and the commands share with the
// code that runs tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ferroglyph::platform {

// The error of an operation stopped by its cancellation token.
extern const Error ErrCancelled;

// A cancellation signal: fired once by Cancel(), from any thread, and never reset. Whoever runs
// long work watches it through Cancelled(), or through Token() to be woken (std::stop_callback,
// std::condition_variable_any::wait with a stop token). A token that nobody cancels stands for
// "never cancelled".
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Fires the token; thread-safe, and a second call does nothing.
  void Cancel() { source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }
  // Success while not cancelled, ErrCancelled afterwards.
  Status Err() const;
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// Where a child's standard output goes.
enum class Output {
  Discard,  // the null device
  Pipe,     // a pipe that the caller reads with Process::Read
  Capture,  // collected in full on a thread; Process::Stdout() after Wait
};

struct Command {
  // The executable, run as given (no search of PATH). On Windows a batch file (.bat, .cmd) is
  // refused at the start: cmd.exe would run it and parse its arguments by rules of its own.
  std::string Path;
  std::vector<std::string> Args;  // the arguments after the program name
  std::string Dir;                // working directory of the child; empty keeps ours
  bool StdinPipe = false;         // false: the null device; true: written with Process::Write
  Output Stdout = Output::Discard;
  // Variables of our environment the child does not inherit (those that hold a passphrase).
  std::vector<std::string> UnsetEnv = {};
};

// One child process. Use: construct, optionally OpenPipes(), Start(), then Write/Read as the
// command asks, then Wait(). The destructor kills and waits for a child that was started and
// not waited for, so no child outlives its Process.
//
// The pipes are close-on-exec, so other children never inherit them, and a write to a child
// that has gone away returns an error ("broken pipe") instead of raising SIGPIPE.
class Process {
 public:
  explicit Process(Command cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Makes the pipes the command asks for (standard error always has one). Start() calls it if
  // the caller has not; calling it first tells a pipe failure from a start failure.
  Status OpenPipes();

  // Starts the child. While it runs, cancelling `cancel` kills it. A token that has already
  // fired refuses the start with ErrCancelled. The token must outlive Wait().
  Status Start(const CancelToken& cancel);

  // Writes all of `data` to the child's standard input.
  Status Write(ByteView data);
  // Closes the child's standard input, so that it sees the end of its input.
  void CloseStdin();
  // Reads up to buf.size() bytes of the child's standard output; 0 means its end.
  Result<size_t> Read(std::span<uint8_t> buf);

  // Closes standard input if still open, waits for the child to exit and for its output to be
  // collected. Success for exit status 0; otherwise "exit status N" or "signal: killed" (the
  // signal's name in lower case). Calling it again returns the same result.
  Status Wait();

  // After Wait(): what the child wrote to standard error, and to standard output under
  // Output::Capture.
  const std::string& Stderr() const;
  const std::string& Stdout() const;
  // After Wait(): the exit status, or -1 when a signal ended the child.
  int ExitCode() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The command line Windows hands a child: each element quoted so that the C runtime's parser
// (CommandLineToArgvW, the start-up code of MSVC and MinGW programs) gives it back unchanged.
// Backslashes are literal except before a double quote; an empty element becomes "".
std::string QuoteWindowsArg(const std::string& arg);
std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace ferroglyph::platform
