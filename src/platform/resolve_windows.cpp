/*
 * Turns a host name or a numeric address into raw IP addresses, 4 bytes for IPv4 and 16 for IPv6,
 * through the Winsock resolver. Winsock is started on demand before the first lookup, and if that
 * failed, later calls report it again without another try.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/resolve.h"
#include "platform/windows_text.h"

namespace ferroglyph::platform {

namespace {

// Winsock is started once, at first use, and left running for the life of the process.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

Result<std::vector<Bytes>> ResolveHost(const std::string& host, bool literalsOnly) {
  // The resolver takes a zero-terminated string, so a name with a zero inside would be cut there
  // and a shorter name looked up.
  if (host.find('\0') != std::string::npos) return Fail(Errorf("invalid host name"));
  if (!winsockStarted()) return Fail(Errorf("the network is not available"));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  // With this flag the text is only parsed as an address: a name fails here and no query goes out.
  if (literalsOnly) hints.ai_flags |= AI_NUMERICHOST;
  ADDRINFOW* list = nullptr;
  std::wstring wide = win::Wide(host);
  int rc = GetAddrInfoW(wide.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // The return value is itself the system error code, so the message is built from it directly.
    std::string text = win::ErrorText(static_cast<DWORD>(rc));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return Fail(Error(std::move(text)));
  }
  std::vector<Bytes> out;
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    Bytes ip;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The address is stored in network byte order, so its bytes are copied in the order they are
      // written.
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
      ip.assign(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
      ip.assign(b, b + 16);
    } else {
      continue;
    }
    // Duplicates are dropped while the resolver's order is kept.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  FreeAddrInfoW(list);
  return out;
}

}  // namespace ferroglyph::platform
