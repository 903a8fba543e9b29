#include "platform/env.h"
#include "platform/windows_text.h"

namespace ferroglyph::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wname = win::Wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(got < n ? got : n - 1);
  std::string out = win::Narrow(value);
  // The value may be a passphrase: the wide copy is not left behind in freed memory.
  SecureZeroMemory(value.data(), value.size() * sizeof(wchar_t));
  return out;
}

}  // namespace ferroglyph::platform
