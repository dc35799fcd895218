// Who may use the HTTP endpoints: HTTP.AllowFrom (the TCP peer address) and
// HTTP.Token (a bearer token), checked in that order on a request's head
// before any endpoint, so that a refused address never learns whether a
// token is right. Forwarding headers play no part: a client could write
// any address into them. Behind a reverse proxy, list the proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/address_set.h"
#include "platform/http_server.h"
#include "platform/mutex.h"
#include "relvane/config/configuration.h"

namespace relvane {

class HttpAccess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    // A peer's refusals of one kind log one line, then none until the peer
    // has gone this long without one.
    Clock::duration quiet = std::chrono::seconds(60);
    // Peers remembered for that; past it the oldest is forgotten.
    std::size_t maxTracked = 1024;
  };

  // allowFrom empty: any address; token empty: no token needed.
  HttpAccess(platform::AddressSet allowFrom, std::string token, Options options);
  HttpAccess(platform::AddressSet allowFrom, std::string token) : HttpAccess(std::move(allowFrom), std::move(token), Options{}) {}

  // Nothing to check: every request passes.
  bool open() const { return allowFrom_.empty() && token_.empty(); }

  // The refusal for a request's head (403 for an address not allowed, 401
  // with "WWW-Authenticate: Bearer" for a missing or wrong token), or
  // nothing when it may go on.
  std::optional<platform::HttpResponse> check(const platform::HttpRequest& head) { return check(head, Clock::now()); }
  std::optional<platform::HttpResponse> check(const platform::HttpRequest& head, Clock::time_point now) EXCLUDES(mu_);

 private:
  enum class Refusal { kAddress, kNoToken, kWrongToken };
  void noteRefusal(const std::string& peer, Refusal why, Clock::time_point now) EXCLUDES(mu_);

  const platform::AddressSet allowFrom_;
  const std::string token_;
  const Options options_;
  platform::Mutex mu_;
  // The last refusal of each peer and kind.
  std::map<std::pair<std::string, Refusal>, Clock::time_point> lastRefusal_ GUARDED_BY(mu_);
};

// The access HTTP.AllowFrom and HTTP.Token (as loaded) ask for.
Result<std::unique_ptr<HttpAccess>> makeHttpAccess(const Configuration& conf);

// The start-up warning for a listener beyond the loopback that nothing
// guards; nothing when the listener is a unix socket, on the loopback, or
// guarded. boundAddress: "ip:port" as bound.
std::optional<std::string> unguardedListenerWarning(const Configuration& conf, const std::string& boundAddress);

}  // namespace relvane
