// One HTTP exchange of a JSON-RPC request: HTTP/1.1 POST with
// "Content-Type: application/json-rpc", an overall time limit covering
// connect, send and the full answer, plain HTTP or HTTPS by the url's scheme.
// Header names go out spelled as written here (Zabbix before 7.2.5 matches
// them exactly), so never over HTTP/2.
// Connections are kept alive in a pool of handles, each used by one exchange
// at a time, so concurrent exchanges never wait for one another and a call
// from any thread reuses an open connection. The HTTP status is not
// examined here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "zabbix/tls.h"

namespace relvane::zabbix {

// The token of a request and where it goes: in the body member "auth"
// (servers below 6.4, oldToken true) or in "Authorization: Bearer".
struct Auth {
  std::string token;
  bool oldToken = false;
};

struct HTTPAnswer {
  int status = 0;
  std::string body;
};

// Answers larger than this are refused rather than held in memory (a body
// that never ends included; the time limit alone lets gigabytes through on a
// fast link). 10,000 triggers with their hosts and tags answer in about
// 6 MB; 64 MiB leaves room for ten times that, or long comments.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// Sends one request (taking the next request id). Without auth no token is
// sent in any form. Empty params are sent as []. Errors: "failed to create
// request: %v", "failed to send request: %v" and "failed to read response
// body: %v" (kind kTimeout when the time limit ran out, kUnavailable when
// the server was not reached or the connection dropped). An https url is
// verified against trust; a refused certificate reads as describeTLSFailure
// says, followed by libcurl's own text.
Result<HTTPAnswer> doPostRequest(const std::string& url, std::string_view method,
                                 const std::optional<Auth>& auth, std::chrono::nanoseconds timeout,
                                 std::string params, const TLSTrust& trust = {});

// The url with any password in it replaced by "xxxxx", for error texts.
std::string redactURL(std::string_view url);

}  // namespace relvane::zabbix
