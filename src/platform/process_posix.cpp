#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/interrupt.h"
#include "platform/process.h"

extern char** environ;

namespace ferroglyph::platform {
namespace {

// The system's text for an errno value, starting in lower case like the rest of our messages.
std::string sysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A close-on-exec pipe whose two ends lie above the standard descriptors, so that moving an
// end onto 0, 1 or 2 in the child is always a real duplication (which drops close-on-exec).
Status makePipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", sysText(errno)));
  for (int& fd : fds) {
    if (fd > STDERR_FILENO) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      closeFd(fds[0]);
      closeFd(fds[1]);
      return Fail(Errorf("pipe: {}", sysText(err)));
    }
  }
  readEnd = fds[0];
  writeEnd = fds[1];
  return {};
}

// Reads fd to its end into out, then closes fd.
void drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

// Blocks SIGPIPE on the calling thread for its lifetime; a SIGPIPE raised meanwhile by a write
// to a closed pipe is taken back before the mask is restored, so it never reaches the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

struct Process::State {
  Command cmd;
  // Our ends of the pipes, and the child's ends until the start.
  int inW = -1, outR = -1, errR = -1;
  int inR = -1, outW = -1, errW = -1;
  bool piped = false;

  pid_t pid = -1;
  bool started = false;
  bool waited = false;

  // Guards the kill of a cancellation against the reaping of the child: once reaped, its pid
  // may belong to another process and must not be signalled.
  std::mutex mu;
  bool reaped = false;
  std::optional<std::stop_callback<std::function<void()>>> onCancel;

  std::thread errThread, outThread;
  std::string errBuf, outBuf;
  Status result;
  int exitCode = -1;

  void kill() {
    std::lock_guard lock(mu);
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
  }

  void closeAll() {
    for (int* fd : {&inW, &outR, &errR, &inR, &outW, &errW}) closeFd(*fd);
  }
};

Process::Process(Command cmd) : s_(std::make_unique<State>()) { s_->cmd = std::move(cmd); }

Process::~Process() {
  if (s_->started && !s_->waited) {
    s_->kill();
    (void)Wait();
  }
  s_->closeAll();
}

Status Process::OpenPipes() {
  State& s = *s_;
  if (s.piped) return {};
  if (s.started) return Fail(Errorf("process already started"));
  Status st;
  if (s.cmd.StdinPipe) st = makePipe(s.inR, s.inW);
  if (st && s.cmd.Stdout != Output::Discard) st = makePipe(s.outR, s.outW);
  if (st) st = makePipe(s.errR, s.errW);
  if (!st) {
    s.closeAll();
    return st;
  }
  s.piped = true;
  return {};
}

Status Process::Start(const CancelToken& cancel) {
  State& s = *s_;
  if (s.started) return Fail(Errorf("process already started"));
  if (auto st = cancel.Err(); !st) return st;
  if (auto st = OpenPipes(); !st) return st;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (s.cmd.StdinPipe) {
    posix_spawn_file_actions_adddup2(&fa, s.inR, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (s.cmd.Stdout == Output::Discard) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, s.outW, STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&fa, s.errW, STDERR_FILENO);
  if (!s.cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, s.cmd.Dir.c_str());

  // The child starts with no blocked signals and with SIGPIPE at its default, whatever this
  // process or thread has set for itself.
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipeOnly);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(s.cmd.Path.data());
  for (auto& a : s.cmd.Args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(s.cmd.UnsetEnv.begin(), s.cmd.UnsetEnv.end(), name) == s.cmd.UnsetEnv.end()) {
      envp.push_back(*e);
    }
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, s.cmd.Path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(s.inR);
  closeFd(s.outW);
  closeFd(s.errW);
  if (rc != 0) {
    s.closeAll();
    s.piped = false;
    return Fail(Errorf("starting {}: {}", s.cmd.Path, sysText(rc)));
  }
  s.pid = pid;
  s.started = true;
  KillOnInterrupt(pid);

  s.errThread = std::thread(drain, s.errR, std::ref(s.errBuf));
  s.errR = -1;
  if (s.cmd.Stdout == Output::Capture) {
    s.outThread = std::thread(drain, s.outR, std::ref(s.outBuf));
    s.outR = -1;
  }
  // Runs at once, on this thread, if the token fired since the check above.
  s.onCancel.emplace(cancel.Token(), [st = &s] { st->kill(); });
  return {};
}

Status Process::Write(ByteView data) {
  State& s = *s_;
  if (s.inW < 0) return Fail(Errorf("writing to the child process: standard input is not open"));
  SigpipeGuard guard;
  while (!data.empty()) {
    ssize_t n = ::write(s.inW, data.data(), data.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE) guard.Raised();
      return Fail(Errorf("writing to the child process: {}", sysText(err)));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

void Process::CloseStdin() { closeFd(s_->inW); }

Result<size_t> Process::Read(std::span<uint8_t> buf) {
  State& s = *s_;
  if (s.outR < 0) {
    return Fail(Errorf("reading from the child process: standard output is not open"));
  }
  for (;;) {
    ssize_t n = ::read(s.outR, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Errorf("reading from the child process: {}", sysText(errno)));
  }
}

Status Process::Wait() {
  State& s = *s_;
  if (!s.started) return Fail(Errorf("process not started"));
  if (s.waited) return s.result;
  s.waited = true;
  closeFd(s.inW);
  // A caller that stops reading before the end gives up the rest of the output.
  closeFd(s.outR);

  // Wait for the exit without reaping, so that a cancellation can still kill the right
  // process, then reap under the lock.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  ForgetChildOnInterrupt(s.pid);  // before the reaping frees its id for another process
  int waitErr = rc < 0 ? errno : 0;
  int status = 0;
  {
    std::lock_guard lock(s.mu);
    if (waitErr == 0) {
      pid_t r;
      do {
        r = ::waitpid(s.pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r < 0) waitErr = errno;
    }
    s.reaped = true;
  }
  s.onCancel.reset();
  if (s.errThread.joinable()) s.errThread.join();
  if (s.outThread.joinable()) s.outThread.join();

  if (waitErr != 0) {
    s.result = Fail(Errorf("waiting for {}: {}", s.cmd.Path, sysText(waitErr)));
  } else if (WIFEXITED(status)) {
    s.exitCode = WEXITSTATUS(status);
    if (s.exitCode != 0) s.result = Fail(Errorf("exit status {}", s.exitCode));
  } else if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string text = name ? name : fmt::format("signal {}", WTERMSIG(status));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.result = Fail(Errorf("signal: {}", text));
  } else {
    s.result = Fail(Errorf("exit status unknown"));
  }
  return s.result;
}

const std::string& Process::Stderr() const { return s_->errBuf; }
const std::string& Process::Stdout() const { return s_->outBuf; }
int Process::ExitCode() const { return s_->exitCode; }

}  // namespace ferroglyph::platform
