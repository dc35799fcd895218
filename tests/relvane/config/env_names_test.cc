// The environment overrides' names, and the line about the old TELMIR_ ones.
#include "relvane/config/env_names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agentx/debug.h"
#include "relvane/values/debug.h"

namespace relvane {
namespace {

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(EnvNames, OverrideVariablesCoverEveryKindOfKey) {
  auto names = overrideVariables();
  for (const char* want : {"RELVANE_HTTP_LISTEN", "RELVANE_ZABBIXAPI_SECRET", "RELVANE_ZABBIXAPI_TOKEN",
                           "RELVANE_CACHELIFETIME", "RELVANE_SNMP_HOSTGROUPS_BASEOID", "RELVANE_SNMP_OIDGROUPS",
                           "RELVANE_SNMP_HOSTGROUPS_GROUPS", "RELVANE_INTERNALSTATUS_ENABLED"}) {
    EXPECT_TRUE(has(names, want)) << want;
  }
  // Sections are no keys.
  EXPECT_FALSE(has(names, "RELVANE_SNMP"));
  EXPECT_FALSE(has(names, "RELVANE_SNMP_HOSTGROUPS"));
}

TEST(EnvNames, LegacyVariables) {
  const std::vector<std::string> read = {"RELVANE_HTTP_LISTEN", "RELVANE_ZABBIXAPI_SECRET", "RELVANE_DEBUG_AGENTX"};
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {}},
      {"a key under the old prefix", {"TELMIR_HTTP_LISTEN"}, {"TELMIR_HTTP_LISTEN"}},
      {"sorted, each once",
       {"TELMIR_ZABBIXAPI_SECRET", "TELMIR_HTTP_LISTEN", "TELMIR_ZABBIXAPI_SECRET", "TELMIR_DEBUG_AGENTX"},
       {"TELMIR_DEBUG_AGENTX", "TELMIR_HTTP_LISTEN", "TELMIR_ZABBIXAPI_SECRET"}},
      {"looked up in capitals only, so other spellings are not read", {"telmir_http_listen", "Telmir_Debug_AgentX"}, {}},
      {"names that stand for no key", {"TELMIR_BINARY", "TELMIR_", "TELMIR"}, {}},
      {"the new prefix, and near misses",
       {"RELVANE_HTTP_LISTEN", "TELMIR_HTTP_LISTENER", "XTELMIR_HTTP_LISTEN", "TELMIRHTTP_LISTEN"},
       {}},
      {"a section is no key", {"TELMIR_HTTP"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(legacyVariables(c.env, read), c.want) << c.what;
}

TEST(EnvNames, TheDebugSwitchesAreReadUnderThePrefix) {
  EXPECT_EQ(std::string(kDebugHandlersVariable), "RELVANE_DEBUG_HANDLERS");
  EXPECT_EQ(std::string(kLegacyDebugHandlersVariable), "TELMIR_DEBUG_HANDLERS");
  EXPECT_EQ(std::string(agentx::kTracingVariable), "RELVANE_DEBUG_AGENTX");
  EXPECT_EQ(std::string(agentx::kLegacyTracingVariable), "TELMIR_DEBUG_AGENTX");
}

TEST(EnvNames, Warning) {
  EXPECT_EQ(legacyWarning({}), "");
  EXPECT_EQ(legacyWarning({"TELMIR_HTTP_LISTEN"}),
            "Reading TELMIR_HTTP_LISTEN under the old prefix TELMIR_: rename to RELVANE_HTTP_LISTEN "
            "(a RELVANE_ variable wins where both are set)");
  EXPECT_EQ(legacyWarning({"TELMIR_CACHELIFETIME", "TELMIR_ZABBIXAPI_SECRET"}),
            "Reading TELMIR_CACHELIFETIME, TELMIR_ZABBIXAPI_SECRET under the old prefix TELMIR_: rename to "
            "RELVANE_CACHELIFETIME, RELVANE_ZABBIXAPI_SECRET (a RELVANE_ variable wins where both are set)");
}

}  // namespace
}  // namespace relvane
