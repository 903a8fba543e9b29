#include <windows.h>

#include "platform/interrupt.h"

namespace ferroglyph::platform {

void holdExitsDuringInterrupt();
void interruptStarting();
void restoreConsoleOutputCodePage();

void killChildForInterrupt(int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 5000);  // gone before its files are removed
  CloseHandle(h);
}

namespace {

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  int status = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      status = 130;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      status = 143;
      break;
    default:
      return FALSE;
  }
  interruptStarting();
  RunInterruptCleanup();
  restoreConsoleOutputCodePage();
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace

void InstallInterruptHandler() {
  holdExitsDuringInterrupt();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace ferroglyph::platform
