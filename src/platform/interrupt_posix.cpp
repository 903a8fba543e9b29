#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <thread>

#include "platform/interrupt.h"

namespace ferroglyph::platform {

void holdExitsDuringInterrupt();
void interruptStarting();

void killChildForInterrupt(int64_t pid) {
  if (pid <= 0) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);  // gone before its files are removed
}

namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void InstallInterruptHandler() {
  // Blocked here, so in every thread started later; children are started with an empty mask
  // (process_posix.cpp), so they still see the signals.
  sigset_t set = interruptSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  holdExitsDuringInterrupt();
  try {
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      interruptStarting();
      RunInterruptCleanup();
      ::_exit(128 + sig);
    }).detach();
  } catch (const std::exception&) {
    // No thread to be had (the system is out of them, or of memory): the signals keep their
    // default action, so an interruption still ends the program, without the clean-up.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace ferroglyph::platform
