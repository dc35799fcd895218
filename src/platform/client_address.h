// The client address of an HTTP request as logged: from the forwarding
// headers when a proxy set them, else the peer address without its port.
// It only ever changes what is logged, never what is allowed.
#pragma once

#include <string>

namespace relvane::platform {

// xRealIP / xForwardedFor: the header values ("" when absent); remoteAddr:
// "ip:port" or "[ip6]:port". When either header is non-empty: the first
// X-Forwarded-For entry that is a public IP address, else X-Real-Ip.
std::string clientAddress(const std::string& xRealIP, const std::string& xForwardedFor,
                          const std::string& remoteAddr);

// True for valid addresses outside loopback, private and link-local ranges.
bool isPublicIP(const std::string& text);

}  // namespace relvane::platform
