/*
 * Carries out the Registry operations on HKEY_CURRENT_USER through the wide-character Windows
 * calls. Text is converted from UTF-8 on the way in and back on the way out, and failing status
 * codes become Errors carrying the system's text. A Key is the HKEY itself cast to an integer, so
 * nothing tracks open keys and the caller must pass each one to CloseKey.
 * NotifyAssociationsChanged stands apart and talks to the shell.
 */
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/registry.h"

namespace ferroglyph::platform {

namespace {

// The first call counts the UTF-16 units and the second fills them in. Empty input returns early
// because the system call rejects a length of 0.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The reverse of widen, with the same two calls and the same early return.
std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// The system's text for a registry status code, without its closing period and line break.
std::string statusText(LSTATUS code) {
  // With ALLOCATE_BUFFER the system allocates the text and stores its address here, which is why
  // the pointer's own address is passed and LocalFree follows.
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                           text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  // A code the system has no text for still gives a message, such as "registry error 1234".
  if (text.empty()) return "registry error " + std::to_string(code);
  return narrow(text);
}

// Both "not found" codes wrap ErrKeyNotFound, so callers can recognise a missing key while the
// message keeps the system's text.
Error statusError(LSTATUS code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Wrapf(ErrKeyNotFound, "{}: {}", statusText(code));
  }
  return Error(statusText(code));
}

class WindowsRegistry final : public Registry {
 public:
  // The key is opened with the right to set values only, so ReadDefault on it is refused; reading
  // needs a key from OpenKey.
  Result<Key> CreateKey(const std::string& path) override {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_CURRENT_USER, widen(path).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) return Fail(statusError(st));
    return reinterpret_cast<Key>(key);
  }

  Status SetString(Key key, const std::string& name, const std::string& value) override {
    std::wstring wname = widen(name);
    std::wstring wvalue = widen(value);
    // REG_SZ data includes its terminating null character.
    DWORD bytes = static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t));
    // A null name selects the default value. The size is in bytes, not characters: "ab" gives (2 +
    // 1) * 2 = 6.
    LSTATUS st = RegSetValueExW(reinterpret_cast<HKEY>(key), name.empty() ? nullptr : wname.c_str(),
                                0, REG_SZ, reinterpret_cast<const BYTE*>(wvalue.c_str()), bytes);
    if (st != ERROR_SUCCESS) return Fail(statusError(st));
    return {};
  }

  Result<Key> OpenKey(const std::string& path) override {
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, widen(path).c_str(), 0, KEY_QUERY_VALUE, &key);
    if (st != ERROR_SUCCESS) return Fail(statusError(st));
    return reinterpret_cast<Key>(key);
  }

  Result<std::string> ReadDefault(Key key) override {
    HKEY k = reinterpret_cast<HKEY>(key);
    // Another program may change the value between asking for its size and reading it, so the pair
    // of calls is tried up to four times.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD type = 0;
      DWORD bytes = 0;
      // Without a buffer the call only reports the type and the size in bytes.
      LSTATUS st = RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &bytes);
      // A missing value is not a missing key: its error is not ErrKeyNotFound.
      if (st != ERROR_SUCCESS) return Fail(Error(statusText(st)));
      if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return Fail(Errorf("registry: the default value is not text"));
      }
      // One unit more than reported: 6 bytes give 6 / 2 + 1 = 4 units, so `got` offers 8 bytes.
      // The spare unit also covers an odd byte count, which the division rounds down.
      std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      st = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
      if (st == ERROR_MORE_DATA) continue;  // the value grew between the two calls
      if (st != ERROR_SUCCESS) return Fail(Error(statusText(st)));
      // On return `got` holds the bytes really read, which may be fewer than the buffer has.
      buf.resize(got / sizeof(wchar_t));
      // The stored text may or may not carry its terminating null characters.
      while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
      return narrow(buf);
    }
    return Fail(Errorf("registry: the default value keeps changing"));
  }

  void CloseKey(Key key) override { RegCloseKey(reinterpret_cast<HKEY>(key)); }

  // RegDeleteKeyW itself refuses a key that has subkeys, which is what upholds the interface's
  // rule.
  Status DeleteKey(const std::string& path) override {
    LSTATUS st = RegDeleteKeyW(HKEY_CURRENT_USER, widen(path).c_str());
    if (st != ERROR_SUCCESS) return Fail(statusError(st));
    return {};
  }
};

}  // namespace

std::unique_ptr<Registry> UserRegistry() { return std::make_unique<WindowsRegistry>(); }

void NotifyAssociationsChanged() {
  // shell32 is looked up at run time, so that a missing or stripped-down shell costs nothing.
  using ChangeNotify = void(WINAPI*)(LONG, UINT, LPCVOID, LPCVOID);
  constexpr LONG kAssocChanged = 0x08000000;  // SHCNE_ASSOCCHANGED
  constexpr UINT kIdList = 0;                 // SHCNF_IDLIST
  HMODULE shell32 = LoadLibraryW(L"shell32.dll");
  if (shell32 == nullptr) return;
  // A shell32 without this function is passed over silently, and only the library is released.
  auto proc = GetProcAddress(shell32, "SHChangeNotify");
  if (proc != nullptr) {
    auto notify = reinterpret_cast<ChangeNotify>(reinterpret_cast<void*>(proc));
    notify(kAssocChanged, kIdList, nullptr, nullptr);
  }
  // Must follow the call, since `proc` points into the library.
  FreeLibrary(shell32);
}

}  // namespace ferroglyph::platform
