/*
 * Answers the console questions by asking GetConsoleMode about a handle, which succeeds only for a
 * console, and reads a line with echo off. ReadLineNoEcho chooses its path by that same test: a
 * console is read in UTF-16 and converted to UTF-8 at the end, a pipe or file is read as bytes. In
 * the console case the old mode is also handed to RestoreConsoleOnInterrupt while echo is off, and
 * that hook is cleared once the mode is back.
 */
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/windows_text.h"

namespace ferroglyph::platform {

namespace {

// Text to standard error: UTF-16 to a console, so any character shows; bytes otherwise.
void writeStderr(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  DWORD done = 0;
  if (GetConsoleMode(err, &mode)) {
    std::wstring w = win::Wide(text);
    WriteConsoleW(err, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
  } else {
    WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  }
}

using GetConsoleProcessListFn = DWORD(WINAPI*)(LPDWORD, DWORD);

// Looked up once, at first use: older systems may lack the function.
GetConsoleProcessListFn consoleProcessList() {
  // A static local is initialised once even when several threads arrive together, and a null
  // result is kept too.
  static const GetConsoleProcessListFn fn = [] {
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    if (k == nullptr) return GetConsoleProcessListFn(nullptr);
    return reinterpret_cast<GetConsoleProcessListFn>(
        reinterpret_cast<void*>(GetProcAddress(k, "GetConsoleProcessList")));
  }();
  return fn;
}

}  // namespace

bool StdinIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool StderrIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool StdoutIsConsole() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// OPEN_EXISTING keeps the question from creating a file. A path that cannot be opened for both
// reading and writing counts as no console.
bool IsConsolePath(const std::string& path) {
  HANDLE f = CreateFileW(win::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  const bool console = GetConsoleMode(f, &mode) != 0;
  CloseHandle(f);
  return console;
}

bool LaunchedByDoubleClick() {
  GetConsoleProcessListFn fn = consoleProcessList();
  if (fn == nullptr) return false;
  DWORD ids[4] = {};
  // The call returns how many processes share the console, even if more than the four slots.
  // Started from a shell the count is at least 2, and a failure gives 0, so both answer false.
  return fn(ids, 4) == 1;
}

Result<SecureString> ReadLineNoEcho(const std::string& prompt) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD old = 0;
  bool console = GetConsoleMode(in, &old) != 0;
  // Echo goes off before the prompt appears; line editing and Ctrl+C keep working.
  if (console &&
      SetConsoleMode(in, (old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                             ENABLE_PROCESSED_INPUT)) {
    RestoreConsoleOnInterrupt([in, old] { SetConsoleMode(in, old); });
  }
  writeStderr(prompt);
  SecureString line;
  line.mut().reserve(1024);
  bool gotAny = false;
  DWORD failure = 0;
  if (console) {
    // The line arrives in UTF-16; it is kept in a buffer that is wiped, then converted once.
    std::wstring wide;
    wide.reserve(512);
    for (;;) {
      wchar_t c = 0;
      DWORD n = 0;
      if (!ReadConsoleW(in, &c, 1, &n, nullptr)) {
        failure = GetLastError();
        break;
      }
      if (n == 0) break;
      gotAny = true;
      if (c == L'\n') break;
      // Grown by hand, because push_back would free the old buffer with the typed text still in
      // it. The copy goes into at least twice the room, the old characters are wiped, and the swap
      // leaves the wiped buffer to be freed.
      if (wide.size() == wide.capacity()) {
        std::wstring grown;
        grown.reserve(wide.capacity() * 2);
        grown = wide;
        SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
        wide.swap(grown);
      }
      wide.push_back(c);
    }
    SetConsoleMode(in, old);
    RestoreConsoleOnInterrupt(nullptr);
    if (!wide.empty() && wide.back() == L'\r') wide.pop_back();
    // The first call only measures: "é" is one UTF-16 unit but gives n = 2. An empty line gives 0
    // and leaves the result empty.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                0, nullptr, nullptr);
    if (n > 0) {
      line.mut().resize(static_cast<size_t>(n));
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                          line.mut().data(), n, nullptr, nullptr);
    }
    // Wiping the capacity rather than the size also covers the carriage return popped above.
    SecureZeroMemory(wide.data(), wide.capacity() * sizeof(wchar_t));
  } else {
    for (;;) {
      char c = 0;
      DWORD n = 0;
      if (!ReadFile(in, &c, 1, &n, nullptr)) {
        DWORD e = GetLastError();
        // A pipe whose writer has closed reports this code, so it ends the input like n == 0, and
        // bytes already read still form a line.
        if (e != ERROR_BROKEN_PIPE) failure = e;
        break;
      }
      if (n == 0) break;
      gotAny = true;
      if (c == '\n') break;
      line.mut().push_back(c);
    }
    if (!line.empty() && line.str().back() == '\r') {
      line.mut().back() = '\0';
      line.mut().pop_back();
    }
  }
  writeStderr("\n");
  if (failure != 0) return Fail(Error(win::ErrorText(failure)));
  // An empty line ended by a line feed has set gotAny, so it succeeds as "" and is not taken for
  // the end of input.
  if (!gotAny) return Fail(Errorf("EOF"));
  return line;
}

}  // namespace ferroglyph::platform
