/*
 * Turns a host name or address literal into raw address bytes with one getaddrinfo call, copying
 * the results out of the system's list before freeing it.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/resolve.h"

namespace ferroglyph::platform {

Result<std::vector<Bytes>> ResolveHost(const std::string& host, bool literalsOnly) {
  // c_str() would end at an embedded null, so "a\0b" would be looked up as "a".
  if (host.find('\0') != std::string::npos) return Fail(Errorf("invalid host name"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  if (literalsOnly) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which is read at once, before another call can
    // change it.
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Fail(Error(std::move(text)));
  }
  std::vector<Bytes> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Bytes ip;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
      ip.assign(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
      ip.assign(b, b + 16);
    } else {
      continue;
    }
    // Drops repeats while keeping the resolver's order, which sorting would lose.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace ferroglyph::platform
