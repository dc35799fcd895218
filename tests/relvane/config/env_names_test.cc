// RELVANE_ + an override's name: which variables are reported, and the line.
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
  for (const char* want : {"TELMIR_HTTP_LISTEN", "TELMIR_ZABBIXAPI_SECRET", "TELMIR_ZABBIXAPI_TOKEN",
                           "TELMIR_CACHELIFETIME", "TELMIR_SNMP_HOSTGROUPS_BASEOID", "TELMIR_SNMP_OIDGROUPS",
                           "TELMIR_SNMP_HOSTGROUPS_GROUPS", "TELMIR_INTERNALSTATUS_ENABLED"}) {
    EXPECT_TRUE(has(names, want)) << want;
  }
  // Sections are no keys.
  EXPECT_FALSE(has(names, "TELMIR_SNMP"));
  EXPECT_FALSE(has(names, "TELMIR_SNMP_HOSTGROUPS"));
}

TEST(EnvNames, MisprefixedVariables) {
  const std::vector<std::string> read = {"TELMIR_HTTP_LISTEN", "TELMIR_ZABBIXAPI_SECRET", "TELMIR_DEBUG_AGENTX"};
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {}},
      {"a key under the program's name", {"RELVANE_HTTP_LISTEN"}, {"RELVANE_HTTP_LISTEN"}},
      {"sorted, each once",
       {"RELVANE_ZABBIXAPI_SECRET", "RELVANE_HTTP_LISTEN", "RELVANE_ZABBIXAPI_SECRET"},
       {"RELVANE_HTTP_LISTEN", "RELVANE_ZABBIXAPI_SECRET"}},
      {"letter case aside", {"relvane_http_listen", "Relvane_Debug_AgentX"}, {"Relvane_Debug_AgentX", "relvane_http_listen"}},
      {"the tests' and scripts' own variables stand for no key",
       {"RELVANE_BINARY", "RELVANE_E2E_ZABBIX_URL", "RELVANE_SANITIZER", "RELVANE_", "RELVANE"},
       {}},
      {"the right prefix, and near misses", {"TELMIR_HTTP_LISTEN", "RELVANE_HTTP_LISTENER", "XRELVANE_HTTP_LISTEN", "RELVANEHTTP_LISTEN"}, {}},
      {"a section is no key", {"RELVANE_HTTP"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(misprefixedVariables(c.env, read), c.want) << c.what;
}

TEST(EnvNames, TheDebugSwitchesAreReadUnderThePrefix) {
  EXPECT_EQ(std::string(kDebugHandlersVariable), "TELMIR_DEBUG_HANDLERS");
  EXPECT_EQ(std::string(agentx::kTracingVariable), "TELMIR_DEBUG_AGENTX");
}

TEST(EnvNames, Warning) {
  EXPECT_EQ(misprefixWarning({}), "");
  EXPECT_EQ(misprefixWarning({"RELVANE_HTTP_LISTEN"}),
            "Ignoring RELVANE_HTTP_LISTEN: environment overrides begin with TELMIR_, as in TELMIR_HTTP_LISTEN");
  EXPECT_EQ(misprefixWarning({"relvane_cachelifetime", "RELVANE_ZABBIXAPI_SECRET"}),
            "Ignoring relvane_cachelifetime, RELVANE_ZABBIXAPI_SECRET: environment overrides begin with TELMIR_, "
            "as in TELMIR_CACHELIFETIME");
}

}  // namespace
}  // namespace relvane
