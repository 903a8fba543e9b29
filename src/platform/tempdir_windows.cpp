/*
 * Asks Windows for the temporary directory, falling back to the current one.
 */
#include "platform/tempdir.h"
#include "platform/windows_text.h"

namespace ferroglyph::platform {

std::string SystemTempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return ".";
  // Trailing separators are cut down to three characters at the least, so "C:\" stays a root.
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return win::Narrow(dir);
}

}  // namespace ferroglyph::platform
