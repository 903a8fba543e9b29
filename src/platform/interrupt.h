// Interruption: Ctrl-C, SIGTERM, a closed terminal or console window. Code registers what would
// be left behind while it exists (temporary files and directories, running children, a console
// with echo switched off); an interruption undoes exactly those, then ends the program with the
// conventional status (130 after Ctrl-C / SIGINT, 143 after SIGTERM, 129 after a hang-up).
// Nothing is interrupted in a program that never called InstallInterruptHandler (unit tests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ferroglyph::platform {

// Takes over the interruption signals. Call once, first thing in main, before any thread
// starts: on POSIX the signals are then blocked in every thread and received by a dedicated one,
// which runs the clean-up in ordinary (not signal-handler) context.
void InstallInterruptHandler();

// A file or directory (removed with its contents) that an interruption removes. The same path
// registered twice needs forgetting twice.
void RemoveOnInterrupt(const std::string& path);
void ForgetOnInterrupt(const std::string& path);

// A child process that an interruption kills.
void KillOnInterrupt(int64_t pid);
void ForgetChildOnInterrupt(int64_t pid);

// The console's state to put back on interruption (echo switched off by a prompt); one at a
// time, cleared with an empty function.
void RestoreConsoleOnInterrupt(std::function<void()> restore);

// What an interruption does, without the exit: kills the children, removes the paths, restores
// the console. Shared by the twins; tests call it directly.
void RunInterruptCleanup();

}  // namespace ferroglyph::platform
