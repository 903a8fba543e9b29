#include "platform/interrupt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/tempdir.h"

namespace ferroglyph::platform {

// The operating system's part: ending a child by its id.
void killChildForInterrupt(int64_t pid);
// Shared with the twins: see interruptStarting().
void holdExitsDuringInterrupt();
void interruptStarting();

namespace {

struct Registry {
  std::mutex lock;
  std::vector<std::string> paths;
  std::vector<int64_t> children;
  std::function<void()> console;
};

// The one piece of process-wide state: signals are process-wide too.
Registry& reg() {
  static Registry r;
  return r;
}

template <typename T>
void eraseOne(std::vector<T>& v, const T& x) {
  auto it = std::find(v.begin(), v.end(), x);
  if (it != v.end()) v.erase(it);
}

std::atomic<bool> interrupting{false};

// Registered with atexit: while the interruption's clean-up runs, another thread that returns
// from main (a command failing because its child was just killed) waits here for the
// interruption's own exit instead of ending the program first with its own status.
void waitForTheInterruptExit() {
  while (interrupting.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

void holdExitsDuringInterrupt() { std::atexit(waitForTheInterruptExit); }
void interruptStarting() { interrupting = true; }

void RemoveOnInterrupt(const std::string& path) {
  std::lock_guard hold(reg().lock);
  reg().paths.push_back(path);
}

void ForgetOnInterrupt(const std::string& path) {
  std::lock_guard hold(reg().lock);
  eraseOne(reg().paths, path);
}

void KillOnInterrupt(int64_t pid) {
  std::lock_guard hold(reg().lock);
  reg().children.push_back(pid);
}

void ForgetChildOnInterrupt(int64_t pid) {
  std::lock_guard hold(reg().lock);
  eraseOne(reg().children, pid);
}

void RestoreConsoleOnInterrupt(std::function<void()> restore) {
  std::lock_guard hold(reg().lock);
  reg().console = std::move(restore);
}

void RunInterruptCleanup() {
  std::lock_guard hold(reg().lock);
  // Children first: a killed FFmpeg no longer writes into a file about to be removed.
  for (int64_t pid : reg().children) killChildForInterrupt(pid);
  reg().children.clear();
  for (auto it = reg().paths.rbegin(); it != reg().paths.rend(); ++it) {
    std::error_code ec;
    std::filesystem::remove_all(PathFromUtf8(*it), ec);
  }
  reg().paths.clear();
  if (reg().console) reg().console();
  reg().console = nullptr;
}

}  // namespace ferroglyph::platform
