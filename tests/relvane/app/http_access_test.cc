// HttpAccess on request heads: the order of the checks, the answers, and one
// log line per episode of refusals of a peer.
#include "relvane/app/http_access.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using Clock = HttpAccess::Clock;

platform::HttpRequest head(std::string peer, std::string authorization = "") {
  platform::HttpRequest r;
  r.method = "GET";
  r.path = r.target = "/trap";
  r.remoteAddr = std::move(peer);
  if (!authorization.empty()) r.headers["Authorization"] = authorization;
  return r;
}

platform::AddressSet allow(const std::vector<std::string>& entries) { return *platform::AddressSet::parse(entries); }

TEST(HttpAccess, OrderAndAnswers) {
  HttpAccess both(allow({"192.0.2.0/24", "2001:db8::/32"}), "t0k");
  struct Case {
    const char* name;
    platform::HttpRequest req;
    int want;  // 0: passes
  };
  const Case cases[] = {
      {"listed, right token", head("192.0.2.7:40000", "Bearer t0k"), 0},
      {"listed IPv6, right token", head("[2001:db8::9]:40000", "Bearer t0k"), 0},
      {"listed, mapped IPv4 peer", head("[::ffff:192.0.2.7]:40000", "Bearer t0k"), 0},
      {"listed, no token", head("192.0.2.7:40000"), 401},
      {"listed, wrong token", head("192.0.2.7:40000", "Bearer t0kk"), 401},
      // A refused address never learns whether its token is right.
      {"not listed, right token", head("198.51.100.1:40000", "Bearer t0k"), 403},
      {"not listed, wrong token", head("198.51.100.1:40000", "Bearer x"), 403},
  };
  testing::CapturedLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = both.check(c.req);
    EXPECT_EQ(r ? r->status : 0, c.want);
    if (r && r->status == 401) {
      ASSERT_EQ(r->headers.size(), 1u);
      EXPECT_EQ(r->headers[0].first, "WWW-Authenticate");
    }
  }
  // Forwarding headers change nothing.
  auto forwarded = head("198.51.100.1:40000", "Bearer t0k");
  forwarded.headers["X-Forwarded-For"] = "192.0.2.7";
  forwarded.headers["X-Real-Ip"] = "192.0.2.7";
  EXPECT_EQ(both.check(forwarded)->status, 403);

  HttpAccess open(platform::AddressSet{}, "");
  EXPECT_TRUE(open.open());
  EXPECT_FALSE(open.check(head("198.51.100.1:1")));
  HttpAccess tokenOnly(platform::AddressSet{}, "t0k");
  EXPECT_FALSE(tokenOnly.check(head("@", "Bearer t0k")));  // a unix socket peer
  EXPECT_EQ(tokenOnly.check(head("@"))->status, 401);
  EXPECT_EQ(log.count("t0k"), 0u) << log.dump();
}

TEST(HttpAccess, OneLinePerEpisode) {
  HttpAccess::Options opt;
  opt.quiet = 60s;
  opt.maxTracked = 2;
  HttpAccess access(allow({"192.0.2.0/24"}), "t0k", opt);
  testing::CapturedLog log;
  const auto t0 = Clock::time_point{} + 1000h;
  const std::string a = "HTTP requests from 198.51.100.1 refused (403";
  // Many refusals, a second apart: one line.
  for (int i = 0; i < 100; ++i) access.check(head("198.51.100.1:1", "Bearer t0k"), t0 + i * 1s);
  EXPECT_EQ(log.count(a), 1u) << log.dump();
  // Another peer, and another kind of the same peer, have their own.
  access.check(head("192.0.2.7:1"), t0 + 100s);
  access.check(head("192.0.2.7:1"), t0 + 101s);
  EXPECT_EQ(log.count("HTTP requests from 192.0.2.7 refused (401, no"), 1u) << log.dump();
  access.check(head("192.0.2.7:1", "Bearer nope"), t0 + 102s);
  EXPECT_EQ(log.count("HTTP requests from 192.0.2.7 refused (401, wrong"), 1u) << log.dump();
  // A peer quiet for the period starts a new episode; one just short of it
  // does not.
  access.check(head("198.51.100.2:1"), t0 + 200s);
  access.check(head("198.51.100.2:1"), t0 + 259s);
  access.check(head("198.51.100.2:1"), t0 + 318s);
  EXPECT_EQ(log.count("HTTP requests from 198.51.100.2 refused"), 1u) << log.dump();
  access.check(head("198.51.100.2:1"), t0 + 378s);
  EXPECT_EQ(log.count("HTTP requests from 198.51.100.2 refused"), 2u) << log.dump();
  // Allowed requests log nothing.
  access.check(head("192.0.2.7:1", "Bearer t0k"), t0 + 400s);
  EXPECT_EQ(log.count("refused"), 5u) << log.dump();
}

}  // namespace
}  // namespace relvane

namespace relvane {
namespace {

TEST(HttpAccess, WarnsOfAnUnguardedListenerBeyondTheLoopback) {
  struct Case {
    const char* net;
    const char* bound;
    std::vector<std::string> allowFrom;
    const char* token;
    bool warns;
  };
  const Case cases[] = {
      {"tcp4", "0.0.0.0:3000", {}, "", true},
      {"tcp", "[::]:3000", {}, "", true},
      {"tcp4", "192.0.2.20:3000", {}, "", true},
      {"tcp6", "[2001:db8::20]:3000", {}, "", true},
      {"tcp4", "127.0.0.1:3000", {}, "", false},
      {"tcp4", "127.0.0.2:3000", {}, "", false},
      {"tcp6", "[::1]:3000", {}, "", false},
      {"unix", "/run/relvane/http.sock", {}, "", false},
      {"tcp4", "0.0.0.0:3000", {"192.0.2.10"}, "", false},
      {"tcp4", "0.0.0.0:3000", {}, "t0k", false},
  };
  for (const auto& c : cases) {
    Configuration conf;
    conf.HTTP.Net = c.net;
    conf.HTTP.Listen = c.bound;
    conf.HTTP.AllowFrom = c.allowFrom;
    conf.HTTP.Token = c.token;
    auto w = unguardedListenerWarning(conf, c.bound);
    EXPECT_EQ(w.has_value(), c.warns) << c.net << " " << c.bound;
    if (w) {
      EXPECT_EQ(*w, std::string("Warning: the HTTP server listens on ") + c.bound +
                        " beyond the loopback with neither HTTP.AllowFrom nor HTTP.Token set: anyone who reaches "
                        "the port can send notifications and read the mapping table");
    }
  }
}

}  // namespace
}  // namespace relvane
