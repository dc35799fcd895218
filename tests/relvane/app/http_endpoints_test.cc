#include "relvane/app/http_endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relvane {
namespace {

// An InternalStatus.Endpoint the daemon could not route is refused at start,
// with the path and why; one it can route, or any while the status
// endpoints are off, passes.
TEST(HttpEndpoints, StatusEndpointThatCannotBeRoutedIsRefused) {
  struct Case {
    bool enabled;
    std::string endpoint;
    std::string refusal;  // empty: accepted
  };
  const std::string fixed = R"( (it must start with "/" and differ from "/trap" and "/debug/maptable"))";
  const std::vector<Case> cases = {
      {true, "/debug/vars", ""},
      {true, "/status", ""},
      {true, "/trap/", ""},
      {false, "", ""},
      {false, "/trap", ""},
      {true, "", R"(Invalid InternalStatus.Endpoint: "")" + fixed},
      {true, "status", R"(Invalid InternalStatus.Endpoint: "status")" + fixed},
      {true, "/trap", R"(Invalid InternalStatus.Endpoint: "/trap")" + fixed},
      {true, "/debug/maptable", R"(Invalid InternalStatus.Endpoint: "/debug/maptable")" + fixed},
      {true, "/metrics", R"(Invalid InternalStatus.Endpoint: "/metrics" ("/metrics" serves the Prometheus metrics))"},
      {true, "/", R"(Invalid InternalStatus.Endpoint: "/" ("/" serves the status page for people))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Configuration conf;
    conf.InternalStatus.Enabled = c.enabled;
    conf.InternalStatus.Endpoint = c.endpoint;
    auto st = checkStatusEndpoint(conf);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace relvane
