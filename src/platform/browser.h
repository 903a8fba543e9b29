// Opening an address in the user's default browser. The browser is started and left to run on
// its own: nothing waits for it, its output goes nowhere, and a failure to start it is not
// reported (the caller prints the address as a fallback hint).
#pragma once

#include <string>

namespace ferroglyph::platform {

void OpenBrowser(const std::string& address);

// The file: address of a local file, for OpenBrowser: "file:///tmp/a%20b/open.html",
// "file:///C:/Users/...".
std::string FileAddress(const std::string& path);

// The file: address of a local file, for OpenBrowser.
std::string FileAddress(const std::string& path);

}  // namespace ferroglyph::platform
