// HTTP.AllowFrom, HTTP.Token and HTTP.TokenFile: read from the file and the
// environment, checked at start, and the token never published.
#include <gtest/gtest.h>

#include <map>

#include "relvane/config/configuration.h"
#include "support/temp_dir.h"

namespace relvane {
namespace {

using relvane::testing::TempDir;

Result<Configuration> load(TempDir& dir, const std::string& yaml, const std::map<std::string, std::string>& vars) {
  dir.write("c.yaml", "ZabbixAPI: {Secret: pw}\n" + yaml);
  auto env = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return loadConf("c.yaml", LoadOptions{dir.path(), env});
}

TEST(ConfigurationHttpAccess, AllowFrom) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::string wantError;  // empty: loads
    List want;
  };
  const Case cases[] = {
      {"off by default", "", {}, "", {}},
      {"a list", "HTTP: {AllowFrom: [192.0.2.7, ' 10.0.0.0/8 ', '2001:db8::/32']}\n", {}, "",
       {"192.0.2.7", "10.0.0.0/8", "2001:db8::/32"}},
      {"one text, commas and blanks", "HTTP: {AllowFrom: '192.0.2.7,10.0.0.0/8  ::1'}\n", {}, "",
       {"192.0.2.7", "10.0.0.0/8", "::1"}},
      {"from the environment", "", {{"RELVANE_HTTP_ALLOWFROM", "192.0.2.7, fe80::/10"}}, "", {"192.0.2.7", "fe80::/10"}},
      {"the environment wins", "HTTP: {AllowFrom: [10.0.0.1]}\n", {{"RELVANE_HTTP_ALLOWFROM", "10.0.0.2"}}, "",
       {"10.0.0.2"}},
      {"an empty list", "HTTP: {AllowFrom: []}\n", {}, "", {}},
      {"a host name", "HTTP: {AllowFrom: [zabbix.example.org]}\n", {},
       "Invalid HTTP.AllowFrom: \"zabbix.example.org\" is not an IPv4 or IPv6 address or CIDR block", {}},
      {"host bits past the prefix", "HTTP: {AllowFrom: ['10.0.0.1/8']}\n", {},
       "Invalid HTTP.AllowFrom: \"10.0.0.1/8\": the address has bits set past the /8 prefix (a block starts at its "
       "first address)",
       {}},
      {"prefix too long", "HTTP: {AllowFrom: ['10.0.0.0/33']}\n", {},
       "Invalid HTTP.AllowFrom: \"10.0.0.0/33\": the prefix length must be a number from 0 to 32", {}},
      {"not a list of texts", "HTTP: {AllowFrom: [{a: 1}]}\n", {},
       "HTTP.AllowFrom entry 1 is map[a:1], not text; write it in quotes", {}},
      {"on a unix socket", "HTTP: {Net: unix, Listen: /run/relvane/http.sock, AllowFrom: [127.0.0.1]}\n", {},
       "Invalid HTTP.AllowFrom: a unix socket has no peer address to check; its file permissions decide who connects "
       "(use HTTP.Token if it needs more)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto conf = load(dir, c.yaml, c.env);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(conf);
      EXPECT_EQ(conf.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(conf) << conf.error().text();
    EXPECT_EQ(conf->HTTP.AllowFrom, c.want);
  }
}

TEST(ConfigurationHttpAccess, TokenAndTokenFile) {
  struct Case {
    const char* name;
    std::string yaml;  // "@" stands for the temp dir
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> env;
    std::string wantError;  // "@" stands for the temp dir
    std::string wantToken;
  };
  const Case cases[] = {
      {"none", "", {}, {}, "", ""},
      {"in the file", "HTTP: {Token: ' s3cr3t-T0k '}\n", {}, {}, "", "s3cr3t-T0k"},
      {"from the environment", "", {}, {{"RELVANE_HTTP_TOKEN", "env-t0k"}}, "", "env-t0k"},
      {"from a token file, its newline dropped", "HTTP: {TokenFile: '@/token'}\n", {{"token", "f1le-t0k\n"}}, {}, "",
       "f1le-t0k"},
      {"token file named in the environment", "", {{"token", "f1le-t0k"}}, {{"RELVANE_HTTP_TOKENFILE", "@/token"}}, "",
       "f1le-t0k"},
      {"both set", "HTTP: {Token: a, TokenFile: '@/token'}\n", {{"token", "b"}}, {},
       "HTTP.Token and HTTP.TokenFile are both set: keep one (HTTP.TokenFile keeps the token out of the "
       "configuration)",
       ""},
      {"token file missing", "HTTP: {TokenFile: '@/nope'}\n", {}, {},
       "Invalid HTTP.TokenFile: cannot read @/nope: No such file or directory", ""},
      {"token file empty", "HTTP: {TokenFile: '@/token'}\n", {{"token", " \n"}}, {},
       "Invalid HTTP.TokenFile: @/token holds no token", ""},
      {"token file with two words, token not shown", "HTTP: {TokenFile: '@/token'}\n", {{"token", "ab cd\n"}}, {},
       "Invalid HTTP.TokenFile: the token in @/token has blanks or control characters inside", ""},
      {"token with a blank inside", "HTTP: {Token: 'ab cd'}\n", {}, {},
       "Invalid HTTP.Token: spaces and control characters are not allowed", ""},
      {"token not text, value hidden", "HTTP: {Token: 12345}\n", {}, {}, "HTTP.Token key value <hidden> is not a string",
       ""},
  };
  auto at = [](std::string s, const std::string& dir) {
    for (auto p = s.find('@'); p != std::string::npos; p = s.find('@', p + dir.size())) s.replace(p, 1, dir);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string d = dir.path().string();
    for (const auto& [name, text] : c.files) dir.write(name, text);
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = at(v, d);
    auto conf = load(dir, at(c.yaml, d), env);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(conf);
      EXPECT_EQ(conf.error().text(), at(c.wantError, d));
      continue;
    }
    ASSERT_TRUE(conf) << conf.error().text();
    EXPECT_EQ(conf->HTTP.Token, c.wantToken);
  }
}

TEST(ConfigurationHttpAccess, TokenNeverPublished) {
  TempDir dir;
  dir.write("token", "t0k-from-file\n");
  for (const std::string& yaml : {std::string("HTTP: {Token: t0k-in-conf}\n"),
                                 "HTTP: {TokenFile: '" + (dir.path() / "token").string() + "'}\n"}) {
    auto conf = load(dir, yaml + "InternalStatus: {ShowConf: true}\n", {});
    ASSERT_TRUE(conf) << conf.error().text();
    const std::string json = configurationJSON(*conf);
    EXPECT_EQ(json.find("t0k-"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"Token\""), std::string::npos) << json;
  }
}

}  // namespace
}  // namespace relvane
