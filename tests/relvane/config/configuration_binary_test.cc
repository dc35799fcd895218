// The daemon binary with configurations that start or stop it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>

#include "support/temp_dir.h"

namespace relvane {
namespace {

using relvane::testing::TempDir;

struct Run {
  int code;
  std::string out;
};

// Runs the binary in `dir` with a clean TELMIR_ environment.
Run runIn(const std::string& dir, const std::string& args) {
  std::string cmd = "cd '" + dir +
                    "' && env -u TELMIR_HTTP_LISTEN -u TELMIR_ZABBIXAPI_SECRET -u TELMIR_ZABBIXAPI_TOKEN " +
                    std::string(RELVANE_BINARY) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

// Drops the "YYYY/MM/DD HH:MM:SS " prefix of every line.
std::string withoutTime(const std::string& out) {
  static const std::regex prefix(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(out, prefix, "$1");
}

TEST(ConfigurationBinary, BadConfigurationsExitOne) {
  TempDir dir;
  const std::string d = dir.path().string();
  dir.write("syntax.yaml", "SNMP:\n  BaseOID: [1, 2\n");
  dir.write("kind.yaml", "ZabbixAPI:\n  Secret: pw\nCacheLifeTime: \"ten\"\n");
  dir.write("invalid.yaml", "ZabbixAPI:\n  Secret: pw\nSNMP:\n  BaseOID: 1.3.\n");
  dir.write("nosecret.yaml", "SNMP: {}\n");
  dir.write("numsecret.yaml", "ZabbixAPI:\n  Secret: 123456\n");
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"-c syntax.yaml", "While parsing config: line 3, column 1: end of sequence flow not found\n"},
      {"-c kind.yaml", "CacheLifeTime key value ten is not a integer\n"},
      {"-c invalid.yaml", "Invalid BaseOID: 1.3.\n"},
      {"-c nosecret.yaml", "ZabbixAPI.Secret key value <nil> is not a string\n"},
      {"-c numsecret.yaml", "ZabbixAPI.Secret key value <hidden> is not a string\n"},
      {"-c missing.yaml", "Config File \"missing\" Not Found in \"[" + d + " /etc/zabbix]\"\n"},
      {"", "Config File \"relvane\" Not Found in \"[" + d + " /etc/zabbix]\"\n"},
      {"-c " + d + "/sub/x.ini", "Config File \"x\" Not Found in \"[" + d + "/sub]\"\n"},
  };
  for (const auto& c : cases) {
    auto r = runIn(d, c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(withoutTime(r.out), c.want);
    EXPECT_EQ(r.out.find("123456"), std::string::npos);
  }
}

TEST(ConfigurationBinary, GoodConfigurationFromWorkingDirectory) {
  TempDir dir;
  // The default name's type is json, so the YAML file found is read as JSON.
  // Getting as far as the Zabbix API shows the configuration was found.
  dir.write("relvane.yaml",
            R"({"ZabbixAPI": {"Secret": "pw", "Endpoint": "http://127.0.0.1:1/api_jsonrpc.php", "Timeout": 2}})");
  auto r = runIn(dir.path().string(), "");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(withoutTime(r.out).starts_with("failed to get Zabbix Api version: ")) << r.out;
}

}  // namespace
}  // namespace relvane
