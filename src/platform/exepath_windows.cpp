/*
 * Asks for the module's path in a growing buffer, then makes it a full path, falling back to the
 * module path if that step fails.
 */
#include "platform/exepath.h"
#include "platform/windows_text.h"

namespace ferroglyph::platform {

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Errorf("GetModuleFileNameW: {}", win::ErrorText(GetLastError())));
    // A cut path returns the buffer's size, so only a smaller n is complete.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  DWORD need = GetFullPathNameW(buf.c_str(), 0, nullptr, nullptr);
  if (need == 0) return win::Narrow(buf);
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(buf.c_str(), need, full.data(), nullptr);
  // need counts the terminator and got does not: 20 characters give 21, then 20.
  if (got == 0 || got >= need) return win::Narrow(buf);
  full.resize(got);
  return win::Narrow(full);
}

}  // namespace ferroglyph::platform
