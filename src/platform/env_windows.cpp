#include <stdlib.h>

#include "platform/env.h"
#include "platform/windows_text.h"

namespace ferroglyph::platform {

namespace {

// The system takes '=' as the end of a name (names such as "=C:" are the shell's own), so a
// name holding one would set some other variable.
bool validName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos;
}

}  // namespace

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

// The process's environment block is what GetEnv reads and what children inherit; the C
// runtime keeps a copy of its own for getenv, updated first (its _wputenv_s takes an empty value
// as a removal, so the block is set after it, which keeps an empty value set).
Status SetEnv(const std::string& name, const std::string& value) {
  if (!validName(name)) return Fail(Errorf("setenv {}: invalid variable name", name));
  std::wstring wname = win::Wide(name);
  std::wstring wvalue = win::Wide(value);
  _wputenv_s(wname.c_str(), wvalue.c_str());
  BOOL ok = SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  DWORD err = GetLastError();
  SecureZeroMemory(wvalue.data(), wvalue.size() * sizeof(wchar_t));
  if (!ok) return Fail(Errorf("setenv {}: {}", name, win::ErrorText(err)));
  return {};
}

Status UnsetEnv(const std::string& name) {
  if (!validName(name)) return Fail(Errorf("unsetenv {}: invalid variable name", name));
  std::wstring wname = win::Wide(name);
  _wputenv_s(wname.c_str(), L"");
  if (!SetEnvironmentVariableW(wname.c_str(), nullptr) &&
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return Fail(Errorf("unsetenv {}: {}", name, win::ErrorText(GetLastError())));
  }
  return {};
}

}  // namespace ferroglyph::platform
