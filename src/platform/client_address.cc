#include "platform/client_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "platform/text.h"

namespace relvane::platform {

bool isPublicIP(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    auto b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    if (b[0] == 127 || b[0] == 10) return false;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const unsigned char* b = v6.s6_addr;
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, loopback, 16) == 0) return false;
    if ((b[0] & 0xFE) == 0xFC) return false;                 // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
    return true;
  }
  return false;
}

std::string clientAddress(const std::string& xRealIP, const std::string& xForwardedFor,
                          const std::string& remoteAddr) {
  if (!xRealIP.empty() || !xForwardedFor.empty()) {
    std::string_view rest = xForwardedFor;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string entry(trimBlanks(rest.substr(0, comma)));
      if (isPublicIP(entry)) return entry;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return xRealIP;
  }
  std::string_view r = remoteAddr;
  auto colon = r.rfind(':');
  if (colon == std::string_view::npos) return std::string(r);
  std::string_view host = r.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace relvane::platform
