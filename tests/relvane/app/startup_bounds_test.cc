/*
 * Checks that the time allowed for each startup phase grows with the configured limits and
 * subtrees, keeps a fixed 30 s on top and does not overflow.
 */
#include "relvane/app/startup_bounds.h"

#include <gtest/gtest.h>

#include <limits>

namespace relvane {
namespace {

using namespace std::chrono_literals;

TEST(StartupBounds, FromTheTimeLimits) {
  struct Case {
    const char* name;
    Duration zabbix, agentx;
    std::size_t groups;
    bool problem;
    Duration connect, open, build;
  };
  // With a problem subtree and two groups there are six subtrees: 6 x 3 exchanges x 5 s + 30 s =
  // 120 s to open. In the last row zero and negative limits add nothing, which leaves the 30 s.
  const Case cases[] = {
      // Default, hostgroups and status subtrees; 2 calls, 3 x 3 exchanges, 2 + 9 calls, each + 30 s.
      {"defaults", 10s, 15s, 0, false, 50s, 165s, 140s},
      {"documented large tables", 60s, 15s, 0, false, 150s, 165s, 690s},
      {"problem subtree and two groups", 60s, 5s, 2, true, 150s, 120s, 690s},
      {"no time limits", 0s, -1s, 0, false, 30s, 30s, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration conf;
    conf.ZabbixAPI.Timeout = c.zabbix;
    conf.AgentX.Timeout = c.agentx;
    conf.SNMP.BaseOID = "1.3.6.1.4.1.3043.7.55";
    conf.SNMP.Hostgroups.BaseOID = "1.3.6.1.4.1.3046.7.55";
    if (c.problem) conf.SNMP.ProblemBaseOID = "1.3.6.1.4.1.3043.8";
    for (std::size_t i = 0; i < c.groups; ++i) conf.SNMP.OIDGroups["g" + std::to_string(i)] = "1.3.6.1.4.1.9." + std::to_string(i);
    auto b = startupBounds(conf);
    EXPECT_EQ(b.connectZabbix, c.connect);
    EXPECT_EQ(b.openAgentX, c.open);
    EXPECT_EQ(b.firstBuild, c.build);
  }
  // Limits of centuries (they pass validation) stay far from overflow.
  Configuration huge;
  // The most whole seconds a signed 64-bit count of nanoseconds holds; multiplying it by the
  // number of calls would overflow.
  huge.ZabbixAPI.Timeout = std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  huge.AgentX.Timeout = huge.ZabbixAPI.Timeout;
  auto b = startupBounds(huge);
  // The range shows a capped value: still huge, yet with room to add to it.
  for (Duration d : {b.connectZabbix, b.openAgentX, b.firstBuild}) {
    EXPECT_GE(d, Duration::max() / 4);
    EXPECT_LT(d, Duration::max() / 2);
  }
}

}  // namespace
}  // namespace relvane
