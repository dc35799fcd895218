// ZabbixAPI.Token: optional, hidden like the password, and enough on its own.
#include <gtest/gtest.h>

#include <map>

#include "relvane/config/configuration.h"
#include "support/temp_dir.h"

namespace relvane {
namespace {

using relvane::testing::TempDir;

struct Case {
  const char* name;
  std::string yaml;
  std::map<std::string, std::string> env;
  std::string wantError;  // empty: loads
  std::string wantToken;
  std::string wantSecret;
};

Result<Configuration> load(const Case& c) {
  TempDir dir;
  dir.write("c.yaml", c.yaml);
  auto env = [vars = c.env](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return loadConf("c.yaml", LoadOptions{dir.path(), env});
}

TEST(ConfigurationToken, LoadAndValidate) {
  const Case cases[] = {
      {"token only", "ZabbixAPI:\n  Token: 0123abcd\n", {}, "", "0123abcd", ""},
      {"token and secret: both kept", "ZabbixAPI: {Token: t0k, Secret: pw}\n", {}, "", "t0k", "pw"},
      {"token from the environment", "SNMP: {}\n", {{"RELVANE_ZABBIXAPI_TOKEN", "env-tok"}}, "", "env-tok", ""},
      {"environment wins over the file", "ZabbixAPI: {Token: file}\n", {{"RELVANE_ZABBIXAPI_TOKEN", "env"}}, "", "env",
       ""},
      {"no token: secret still required", "SNMP: {}\n", {}, "ZabbixAPI.Secret key value <nil> is not a string", "",
       ""},
      {"empty token counts as none", "ZabbixAPI: {Token: ''}\n", {},
       "ZabbixAPI.Secret key value <nil> is not a string", "", ""},
      {"token not text, value hidden", "ZabbixAPI: {Token: 12345}\n", {},
       "ZabbixAPI.Token key value <hidden> is not a string", "", ""},
      {"token with a space", "ZabbixAPI: {Token: 'ab cd'}\n", {},
       "Invalid Token: spaces and control characters are not allowed", "", ""},
      {"token with a line break", "ZabbixAPI: {Token: \"ab\\ncd\"}\n", {},
       "Invalid Token: spaces and control characters are not allowed", "", ""},
      {"a wrong secret type still fails with a token", "ZabbixAPI: {Token: t, Secret: 5}\n", {},
       "ZabbixAPI.Secret key value <hidden> is not a string", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = load(c);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(conf);
      EXPECT_EQ(conf.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(conf) << conf.error().text();
    EXPECT_EQ(conf->ZabbixAPI.Token, c.wantToken);
    EXPECT_EQ(conf->ZabbixAPI.Secret, c.wantSecret);
  }
}

TEST(ConfigurationToken, NeverPublished) {
  Case c{"", "ZabbixAPI: {Token: tok-9f8e7d, Secret: pw}\n", {}, "", "", ""};
  auto conf = load(c);
  ASSERT_TRUE(conf) << conf.error().text();
  const std::string json = configurationJSON(*conf);
  EXPECT_EQ(json.find("tok-9f8e7d"), std::string::npos) << json;
  // No "Token" member (HTTP's "TokenFile" path is published).
  EXPECT_EQ(json.find("\"Token\""), std::string::npos) << json;
}

}  // namespace
}  // namespace relvane
