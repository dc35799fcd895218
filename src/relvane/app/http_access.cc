#include "relvane/app/http_access.h"

#include <fmt/format.h>

#include <memory>

#include "platform/log.h"

namespace relvane {

HttpAccess::HttpAccess(platform::AddressSet allowFrom, std::string token, Options options)
    : allowFrom_(std::move(allowFrom)), token_(std::move(token)), options_(options) {}

std::optional<platform::HttpResponse> HttpAccess::check(const platform::HttpRequest& head, Clock::time_point now) {
  if (open()) return std::nullopt;
  // A unix socket ("@") has no address; validation keeps AllowFrom off it.
  std::string peer(head.remoteAddr == "@" ? std::string_view("the unix socket") : platform::hostOfPeer(head.remoteAddr));
  platform::HttpResponse refusal;
  refusal.contentType = "text/plain; charset=utf-8";
  if (!allowFrom_.empty() && !allowFrom_.contains(peer)) {
    noteRefusal(peer, Refusal::kAddress, now);
    refusal.status = 403;
    refusal.body = "403 forbidden\n";
    return refusal;
  }
  if (token_.empty()) return std::nullopt;
  const std::string authorization = head.header("Authorization");  // bearerToken views into it
  auto given = platform::bearerToken(authorization);
  if (given && platform::constantTimeEquals(*given, token_)) return std::nullopt;
  noteRefusal(peer, given ? Refusal::kWrongToken : Refusal::kNoToken, now);
  refusal.status = 401;
  refusal.body = "401 unauthorized\n";
  refusal.headers.emplace_back("WWW-Authenticate", given ? R"(Bearer realm="relvane", error="invalid_token")"
                                                         : R"(Bearer realm="relvane")");
  return refusal;
}

void HttpAccess::noteRefusal(const std::string& peer, Refusal why, Clock::time_point now) {
  {
    platform::MutexLock lock(mu_);
    auto key = std::make_pair(peer, why);
    auto it = lastRefusal_.find(key);
    if (it != lastRefusal_.end()) {
      bool quiet = now - it->second >= options_.quiet;
      it->second = now;
      if (!quiet) return;
    } else {
      if (lastRefusal_.size() >= options_.maxTracked) {
        auto oldest = lastRefusal_.begin();
        for (auto i = lastRefusal_.begin(); i != lastRefusal_.end(); ++i)
          if (i->second < oldest->second) oldest = i;
        lastRefusal_.erase(oldest);
      }
      lastRefusal_.emplace(key, now);
    }
  }
  auto quietSeconds = std::chrono::duration_cast<std::chrono::seconds>(options_.quiet).count();
  const char* reason = why == Refusal::kAddress     ? "403, the address is not in HTTP.AllowFrom"
                       : why == Refusal::kNoToken ? "401, no \"Authorization: Bearer\" token"
                                                  : "401, wrong bearer token";
  platform::logf("HTTP requests from {} refused ({}); the next are not logged until it sends none for {} s", peer,
                 reason, quietSeconds);
}

Result<std::unique_ptr<HttpAccess>> makeHttpAccess(const Configuration& conf) {
  auto set = platform::AddressSet::parse(conf.HTTP.AllowFrom);
  if (!set) return failf("Invalid HTTP.AllowFrom: {}", set.error().text());
  return std::make_unique<HttpAccess>(std::move(*set), conf.HTTP.Token);
}

std::optional<std::string> unguardedListenerWarning(const Configuration& conf, const std::string& boundAddress) {
  if (conf.HTTP.Net == "unix" || !conf.HTTP.AllowFrom.empty() || !conf.HTTP.Token.empty()) return std::nullopt;
  if (platform::isLoopback(platform::hostOfPeer(boundAddress))) return std::nullopt;
  return fmt::format(
      "Warning: the HTTP server listens on {} beyond the loopback with neither HTTP.AllowFrom nor HTTP.Token "
      "set: anyone who reaches the port can send notifications and read the mapping table",
      conf.HTTP.Listen);
}

}  // namespace relvane
