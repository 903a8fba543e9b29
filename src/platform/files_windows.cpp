#include <fmt/format.h>
#include <fmt/ranges.h>

// windows.h first: the headers below build on its types.
#include "platform/windows_text.h"

#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/windows_user.h"

namespace ferroglyph::platform {

namespace win {

Result<std::string> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(Error(ErrorText(GetLastError())));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size > 0 ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    DWORD err = GetLastError();
    CloseHandle(token);
    return Fail(Error(ErrorText(err)));
  }
  CloseHandle(token);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return Fail(Error(ErrorText(GetLastError())));
  }
  std::string sid = Narrow(text);
  LocalFree(text);
  return sid;
}

Result<OwnerOnly> OwnerOnlySecurity(bool directory) {
  auto sid = CurrentUserSid();
  if (!sid) return Fail(Wrapf(sid.error(), "cannot identify the current user: {}"));
  // A protected list (nothing inherited from above) with one entry: full control for the user,
  // passed on to files and directories created inside a directory.
  std::wstring sddl = Wide(fmt::format("D:P(A;{};FA;;;{})", directory ? "OICI" : "", *sid));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return Fail(Error(ErrorText(GetLastError())));
  }
  return OwnerOnly(sd);
}

}  // namespace win

Result<std::string> HomeDir() {
  // The profile directory as the system reports it, not as the environment says.
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
  if (SUCCEEDED(hr) && path != nullptr && *path != L'\0') {
    std::string home = win::Narrow(path);
    CoTaskMemFree(path);
    return home;
  }
  if (path != nullptr) CoTaskMemFree(path);
  return Fail(Errorf("the profile directory is not known: {}",
                     win::ErrorText(static_cast<DWORD>(hr))));
}

Status RestrictToOwner(const std::string& path) {
  auto sid = win::CurrentUserSid();
  if (!sid) return Fail(Wrapf(sid.error(), "cannot identify the current user: {}"));

  // icacls from the system directory, never from the search path or the current directory.
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(Errorf("the system directory is not known"));
  std::string icacls = win::Narrow(std::wstring_view(sys, n)) + "\\icacls.exe";

  const std::vector<std::vector<std::string>> runs = {
      {"/inheritance:d"},
      {"/remove:g", "*S-1-5-32-544"},
      {"/remove:g", "*S-1-5-18"},
      {"/remove:g", "*S-1-5-32-545"},
      {"/grant:r", "*" + *sid + ":(F)"},
  };
  CancelToken never;
  for (size_t i = 0; i < runs.size(); ++i) {
    Command cmd;
    cmd.Path = icacls;
    cmd.Args = {path};
    cmd.Args.insert(cmd.Args.end(), runs[i].begin(), runs[i].end());
    cmd.Stdout = Output::Capture;
    Process p(std::move(cmd));
    Status st = p.Start(never);
    if (st) st = p.Wait();
    // The first four only narrow what the fifth leaves; their failures do not matter.
    if (!st && i + 1 == runs.size()) {
      return Fail(Errorf("icacls [{}]: {}: {}", fmt::join(runs[i], " "), st.error().Message(),
                         p.Stdout() + p.Stderr()));
    }
  }
  return {};
}

}  // namespace ferroglyph::platform
