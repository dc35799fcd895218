// The untrusted parts of a "/trap" request: the query, the form body with its
// Content-Type and method, and the forwarding headers. The input is split at
// NUL bytes into: method selector, query, Content-Type, body, X-Real-Ip,
// X-Forwarded-For, remote address.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/client_address.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/url_query.h"
#include "relvane/traps/traps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace relvane::platform;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::array<std::string, 7> part;
  for (std::size_t i = 0; i < part.size(); ++i) {
    auto nul = in.find('\0');
    part[i] = std::string(in.substr(0, nul));
    if (nul == std::string_view::npos) {
      in = {};
    } else {
      in.remove_prefix(nul + 1);
    }
  }
  static const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  HttpRequest req;
  req.method = kMethods[part[0].empty() ? 0 : static_cast<unsigned char>(part[0][0]) % 5];
  req.path = "/trap";
  req.rawQuery = part[1];
  req.target = "/trap?" + part[1];
  if (!part[2].empty()) req.headers["Content-Type"] = part[2];
  req.body = part[3];
  req.remoteAddr = part[6];

  auto id = relvane::getTriggerID(req);
  std::string shown = escapeControl(id ? *id : id.error().text());
  for (char c : shown)
    if (c == '\n' || c == '\r') __builtin_trap();  // a logged value stays one line

  QueryValues q;
  (void)parseQuery(part[1], q);
  (void)queryUnescape(part[1]);
  std::string ip = clientAddress(part[4], part[5], part[6]);
  (void)isPublicIP(part[5]);
  (void)ip;
  return 0;
}
