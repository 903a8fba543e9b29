/*
 * Runs a child process with its standard streams joined to pipes or to NUL. Start opens the pipes
 * unless OpenPipes already has, creates the child suspended, puts it in a job and lets it run.
 * From then on a thread empties standard error, and another standard output when it is captured,
 * while the caller uses Write, CloseStdin and Read. A cancellation may call kill() from another
 * thread, so the process and job handles are shared under a mutex. Wait ends it all: it joins the
 * threads, after which the collected output is complete, and settles the result.
 */
#include <fmt/format.h>

#include <cwchar>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/windows_text.h"

namespace ferroglyph::platform {
namespace {

using win::Wide;

// Only an ASCII capital is lowered: "Access" becomes "access", and a first byte outside A to Z
// stays as it is.
std::string sysText(DWORD err) {
  std::string s = win::ErrorText(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Null and INVALID_HANDLE_VALUE both count as nothing to close, since CreateFileW reports failure
// with the latter. The reset to null makes a second call harmless.
void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// A pipe whose child end is inheritable (and handed to the child through an explicit handle
// list) and whose own end is not.
Status makePipe(HANDLE& readEnd, HANDLE& writeEnd, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    return Fail(Errorf("pipe: {}", sysText(GetLastError())));
  }
  // CreatePipe applies the inheritable flag to both ends, so it is taken off ours. A child holding
  // a copy of the write end of its own input would never see that input end.
  HANDLE ours = childReads ? writeEnd : readEnd;
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  return {};
}

// Gives INVALID_HANDLE_VALUE, not null, on failure, and Start tests for that. The handle is
// inheritable because it goes to the child as a standard stream.
HANDLE openNul(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// Our environment without the variables named in `unset` (names compare without regard to
// case, as Windows does), as a block for CreateProcessW.
std::wstring environmentWithout(const std::vector<std::string>& unset) {
  std::vector<std::wstring> names;
  for (const auto& n : unset) names.push_back(Wide(n));
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  if (env == nullptr) return block;
  // The system's block is a run of null-terminated entries closed by an empty one, so each step
  // skips an entry and its terminator.
  for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
    std::wstring_view entry(e);
    // Entries such as "=C:=C:\dir" begin with '=': the name is what precedes the next one.
    size_t eq = entry.find(L'=', 1);
    // For "=C:=C:\dir" the search from index 1 finds position 3 and the name is "=C:"; for
    // "PATH=x" it is "PATH".
    std::wstring_view name = entry.substr(0, eq);
    bool drop = false;
    for (const auto& n : names) {
      if (CompareStringOrdinal(name.data(), static_cast<int>(name.size()), n.data(),
                               static_cast<int>(n.size()), TRUE) == CSTR_EQUAL) {
        drop = true;
      }
    }
    if (!drop) {
      block.append(entry);
      block.push_back(L'\0');
    }
  }
  FreeEnvironmentStringsW(env);
  // A block ends with an empty entry. With no variable left it must still hold two nulls, which
  // also keeps it distinct from the empty string that Start takes as "pass our environment
  // unchanged".
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// CreateProcessW hands a .bat or .cmd file to cmd.exe, which parses the command line by its own
// rules (%VAR% expansion, & and | as separators) rather than the runtime's quoting that
// WindowsCommandLine produces, so an argument could become a command. Such children are
// refused. The test looks at the name as Windows will resolve it: trailing dots and spaces of
// the last component are dropped, and letter case does not count.
bool isBatchFile(const std::string& path) {
  // Without a separator find_last_of gives npos, and npos + 1 is 0, so the whole path is the name.
  // "C:run.BAT. ." becomes "run.BAT. .", then "run.BAT", and its extension compares as "bat".
  std::string name = path.substr(path.find_last_of("/\\:") + 1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == "bat" || ext == "cmd";
}

// Owns h and closes it, so Start clears its own copy after handing it over. The loop ends when
// ReadFile fails, as it does once the last write end is closed.
void drain(HANDLE h, std::string& out) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
}

}  // namespace

// Everything the methods share. The cancellation callback holds a plain pointer to it, so that
// callback has to be gone before the State is.
struct Process::State {
  Command cmd;
  HANDLE inW = nullptr, outR = nullptr, errR = nullptr;  // our ends
  HANDLE inR = nullptr, outW = nullptr, errW = nullptr;  // the child's ends, until the start
  bool piped = false;

  HANDLE process = nullptr;
  // Null when the job could not be set up; kill() then ends the child alone.
  HANDLE job = nullptr;
  int64_t pid = 0;
  bool started = false;
  bool waited = false;

  // Guards process, job and killed between kill() and the closing of the handles in Wait.
  std::mutex mu;
  bool killed = false;
  std::optional<std::stop_callback<std::function<void()>>> onCancel;

  std::thread errThread, outThread;
  std::string errBuf, outBuf;
  Status result;
  // Stays -1 until Wait has seen an ordinary exit, so also after a kill or a failed wait.
  int exitCode = -1;

  // Does nothing before the child exists or after Wait has closed its handle. The flag lets Wait
  // tell a kill from a child that itself exited with 1, the code used here.
  void kill() {
    std::lock_guard lock(mu);
    if (process == nullptr) return;
    killed = true;
    // The job takes the child's own children with it.
    if (job == nullptr || !TerminateJobObject(job, 1)) TerminateProcess(process, 1);
  }

  void closeAll() {
    for (HANDLE* h : {&inW, &outR, &errR, &inR, &outW, &errW}) closeHandle(*h);
  }
};

Process::Process(Command cmd) : s_(std::make_unique<State>()) { s_->cmd = std::move(cmd); }

// A child nobody waited for is killed and then waited for, because destroying a std::thread that
// is still joinable would terminate this process.
Process::~Process() {
  if (s_->started && !s_->waited) {
    s_->kill();
    (void)Wait();
  }
  s_->closeAll();
  std::lock_guard lock(s_->mu);
  closeHandle(s_->process);
  closeHandle(s_->job);
}

// Calling it again once the pipes exist succeeds and changes nothing, which lets Start call it
// every time. Standard error always gets a pipe; the other two depend on the command.
Status Process::OpenPipes() {
  State& s = *s_;
  if (s.piped) return {};
  if (s.started) return Fail(Errorf("process already started"));
  Status st;
  if (s.cmd.StdinPipe) st = makePipe(s.inR, s.inW, true);
  if (st && s.cmd.Stdout != Output::Discard) st = makePipe(s.outR, s.outW, false);
  if (st) st = makePipe(s.errR, s.errW, false);
  // A failure skips the remaining pipes, and those already made are closed here.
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
  if (isBatchFile(s.cmd.Path)) {
    return Fail(Errorf("starting {}: batch files are not run: cmd.exe would read their arguments "
                       "as commands",
                       s.cmd.Path));
  }
  if (auto st = OpenPipes(); !st) return st;

  if (!s.cmd.StdinPipe) s.inR = openNul(false);
  if (s.cmd.Stdout == Output::Discard) s.outW = openNul(true);
  // Pipe ends never have this value, so the test only catches a failed openNul.
  if (s.inR == INVALID_HANDLE_VALUE || s.outW == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    s.closeAll();
    s.piped = false;
    return Fail(Errorf("starting {}: {}", s.cmd.Path, sysText(err)));
  }

  std::wstring line = Wide(WindowsCommandLine(s.cmd.Path, s.cmd.Args));

  // Only these three handles reach the child, whatever else is inheritable at the moment.
  HANDLE inherit[3] = {s.inR, s.outW, s.errW};
  // The first call is expected to fail; it only reports the buffer size needed.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  // The list keeps a pointer to `inherit` rather than a copy, so the array and attrBuf must both
  // outlive CreateProcessW.
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                             sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = s.inR;
  si.StartupInfo.hStdOutput = s.outW;
  si.StartupInfo.hStdError = s.errW;
  si.lpAttributeList = haveAttrs ? attrs : nullptr;

  std::wstring app = Wide(s.cmd.Path);
  std::wstring dir = Wide(s.cmd.Dir);
  std::wstring envBlock;
  if (!s.cmd.UnsetEnv.empty()) envBlock = environmentWithout(s.cmd.UnsetEnv);
  PROCESS_INFORMATION pi{};
  // Suspended, the child cannot start children of its own before it is in the job, where they
  // would escape a kill.
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // CreateProcessW may write to the command line, hence the modifiable buffer.
  BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                           envBlock.empty() ? nullptr : envBlock.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Taken before the clean-up calls below, which may overwrite the last error.
  DWORD err = ok ? 0 : GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  // The child has its own copies now. If we kept the write ends open, drain and Read would never
  // reach the end of the output.
  closeHandle(s.inR);
  closeHandle(s.outW);
  closeHandle(s.errW);
  if (!ok) {
    s.closeAll();
    // Lets a later Start open new pipes.
    s.piped = false;
    return Fail(Errorf("starting {}: {}", s.cmd.Path, sysText(err)));
  }

  // A job that kills everything in it when its last handle closes: cancelling the child, or
  // this process dying, also ends the child's own children.
  s.job = CreateJobObjectW(nullptr, nullptr);
  if (s.job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(s.job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) ||
        !AssignProcessToJobObject(s.job, pi.hProcess)) {
      closeHandle(s.job);
    }
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  {
    std::lock_guard lock(s.mu);
    s.process = pi.hProcess;
  }
  s.started = true;
  s.pid = static_cast<int64_t>(pi.dwProcessId);
  KillOnInterrupt(s.pid);

  s.errThread = std::thread(drain, s.errR, std::ref(s.errBuf));
  s.errR = nullptr;
  // In the remaining mode outR stays with the State, for Read.
  if (s.cmd.Stdout == Output::Capture) {
    s.outThread = std::thread(drain, s.outR, std::ref(s.outBuf));
    s.outR = nullptr;
  }
  // Last on purpose: a token that has already fired runs kill() right here, and that needs
  // `process` to be set.
  s.onCancel.emplace(cancel.Token(), [st = &s] { st->kill(); });
  return {};
}

Status Process::Write(ByteView data) {
  State& s = *s_;
  if (s.inW == nullptr) {
    return Fail(Errorf("writing to the child process: standard input is not open"));
  }
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so a write is capped at 1 GiB; 3 GiB of data needs at least
    // three rounds.
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), size_t{1} << 30));
    DWORD put = 0;
    if (!WriteFile(s.inW, data.data(), want, &put, nullptr)) {
      DWORD err = GetLastError();
      // Either code means the child no longer reads its input.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) {
        return Fail(Errorf("writing to the child process: broken pipe"));
      }
      return Fail(Errorf("writing to the child process: {}", sysText(err)));
    }
    data = data.subspan(put);
  }
  return {};
}

// This is how the child learns that its input has ended.
void Process::CloseStdin() { closeHandle(s_->inW); }

Result<size_t> Process::Read(std::span<uint8_t> buf) {
  State& s = *s_;
  if (s.outR == nullptr) {
    return Fail(Errorf("reading from the child process: standard output is not open"));
  }
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), size_t{1} << 30));
  DWORD got = 0;
  if (!ReadFile(s.outR, buf.data(), want, &got, nullptr)) {
    DWORD err = GetLastError();
    // All write ends are closed, which is the normal end of output, given as 0 bytes.
    if (err == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(Errorf("reading from the child process: {}", sysText(err)));
  }
  return static_cast<size_t>(got);
}

Status Process::Wait() {
  State& s = *s_;
  if (!s.started) return Fail(Errorf("process not started"));
  if (s.waited) return s.result;
  s.waited = true;
  // Both are closed before waiting: a child reading to the end of its input can finish, and one
  // blocked on a full output pipe gets an error instead of hanging us.
  closeHandle(s.inW);
  closeHandle(s.outR);

  DWORD rc = WaitForSingleObject(s.process, INFINITE);
  // Done while our process handle is still open, since that handle keeps the id from being reused.
  ForgetChildOnInterrupt(s.pid);
  DWORD waitErr = rc == WAIT_FAILED ? GetLastError() : 0;
  DWORD code = 0;
  if (waitErr == 0 && !GetExitCodeProcess(s.process, &code)) waitErr = GetLastError();
  // Waits for a callback running on another thread. That callback takes mu, so holding the lock
  // here would deadlock.
  s.onCancel.reset();
  if (s.errThread.joinable()) s.errThread.join();
  if (s.outThread.joinable()) s.outThread.join();
  bool killed;
  {
    std::lock_guard lock(s.mu);
    killed = s.killed;
    closeHandle(s.process);
    closeHandle(s.job);
  }

  if (waitErr != 0) {
    s.result = Fail(Errorf("waiting for {}: {}", s.cmd.Path, sysText(waitErr)));
  } else if (killed) {
    // The same words as where the kill is a signal.
    s.result = Fail(Errorf("signal: killed"));
  } else {
    // Large codes turn negative: 0xC0000005 is reported as -1073741819.
    s.exitCode = static_cast<int>(code);
    if (code != 0) s.result = Fail(Errorf("exit status {}", s.exitCode));
  }
  return s.result;
}

// The drain threads write these buffers without a lock, so read them only after Wait has joined
// the threads. Stdout stays empty unless the output is captured.
const std::string& Process::Stderr() const { return s_->errBuf; }
const std::string& Process::Stdout() const { return s_->outBuf; }
int Process::ExitCode() const { return s_->exitCode; }

}  // namespace ferroglyph::platform
