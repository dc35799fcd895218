// The daemon binary with configurations that start or stop it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "support/daemon_harness.h"
#include "support/temp_dir.h"

namespace relvane {
namespace {

using relvane::testing::TempDir;

// Only looked at, never made: the test reads no system state.
constexpr const char* kDefaultStateDir = "/var/lib/relvane";

struct Run {
  int code;
  std::string out;
};

// Whether the binary can run where /etc/zabbix is an empty folder of its
// own (a private user and mount namespace). Without that, the runs that
// search /etc/zabbix are left out: an installed configuration would be read.
bool canHideSystemDir() {
  static const bool ok = std::system("unshare -rm true >/dev/null 2>&1") == 0;
  return ok;
}

// Runs the binary in `dir` with a clean TELMIR_ environment and, when it can
// be hidden, an empty /etc/zabbix.
Run runIn(const std::string& dir, const std::string& args) {
  std::string run = "env -u TELMIR_HTTP_LISTEN -u TELMIR_ZABBIXAPI_SECRET -u TELMIR_ZABBIXAPI_TOKEN -u RELVANE_HTTP_LISTEN "
                    "-u RELVANE_ZABBIXAPI_SECRET -u RELVANE_ZABBIXAPI_TOKEN " +
                    std::string(RELVANE_BINARY) + " " + args;
  if (canHideSystemDir()) {
    run = "unshare -rm sh -c '{ [ ! -d /etc/zabbix ] || mount -t tmpfs none /etc/zabbix; } && exec " + run + "'";
  }
  std::string cmd = "cd '" + dir + "' && " + run + " 2>&1";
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
    if (!canHideSystemDir() && c.want.find("/etc/zabbix") != std::string::npos) {
      std::printf("left out (no private mount namespace to hide /etc/zabbix): relvane %s\n", c.args.c_str());
      continue;
    }
    auto r = runIn(d, c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(withoutTime(r.out), c.want);
    EXPECT_EQ(r.out.find("123456"), std::string::npos);
  }
}

TEST(ConfigurationBinary, GoodConfigurationFromWorkingDirectory) {
  if (!canHideSystemDir()) GTEST_SKIP() << "no private mount namespace to hide /etc/zabbix";
  TempDir dir;
  // The default name's type is json, so the YAML file found is read as JSON.
  // Getting as far as the Zabbix API shows the configuration was found.
  dir.write("relvane.yaml",
            R"({"StateDirectory": ")" + dir.path().string() +
                R"(", "ZabbixAPI": {"Secret": "pw", "Endpoint": "http://127.0.0.1:1/api_jsonrpc.php", "Timeout": 2}})");
  auto r = runIn(dir.path().string(), "");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(withoutTime(r.out).starts_with("Read the configuration from " + dir.path().string() +
                                             "/relvane.yaml\nfailed to get Zabbix Api version: "))
      << r.out;
}

// A file named by -c is read even with a file of another type beside it
// that the search by type would take first; start-up names the file.
TEST(ConfigurationBinary, ReadsTheFileNamedBesideAnotherType) {
  TempDir dir;
  const std::string d = dir.path().string();
  dir.write("conf/relvane.json", "{ not json");
  dir.write("conf/relvane.toml", "StateDirectory = \"" + d +
                                     "\"\n[ZabbixAPI]\nSecret = \"pw\"\nEndpoint = \"http://127.0.0.1:1/api_jsonrpc.php\"\nTimeout = 2\n");
  auto r = runIn(d, "-c " + d + "/conf/relvane.toml");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(withoutTime(r.out).starts_with("Read the configuration from " + d +
                                             "/conf/relvane.toml\nfailed to get Zabbix Api version: "))
      << r.out;
}

// Overrides under the old prefix TELMIR_ are read, numbers among them, with
// one line at start-up that names them without their values; the RELVANE_
// form and variables that stand for no key give none. The Zabbix API is
// unreachable, so each run ends at once after loading the configuration.
TEST(ConfigurationBinary, WarnsOnceAboutOverridesUnderTheOldPrefix) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string want;  // the line, "" for none
  } cases[] = {
      {"overrides and a debug switch under TELMIR_",
       {{"TELMIR_ZABBIXAPI_SECRET", "s3cr3t-env"},
        {"TELMIR_ZABBIXAPI_TIMEOUT", "1"},
        {"TELMIR_DEBUG_HANDLERS", "0"},
        {"TELMIR_BINARY", "/bin/false"}},
       "Reading TELMIR_DEBUG_HANDLERS, TELMIR_ZABBIXAPI_SECRET, TELMIR_ZABBIXAPI_TIMEOUT under the old prefix "
       "TELMIR_: rename to RELVANE_DEBUG_HANDLERS, RELVANE_ZABBIXAPI_SECRET, RELVANE_ZABBIXAPI_TIMEOUT (a RELVANE_ "
       "variable wins where both are set)"},
      {"only variables that stand for no key", {{"TELMIR_BINARY", "/bin/false"}, {"RELVANE_SANITIZER", "thread"}}, ""},
      {"the documented prefix, a number among them",
       {{"RELVANE_ZABBIXAPI_USER", "Admin"}, {"RELVANE_ZABBIXAPI_TIMEOUT", "1"}, {"RELVANE_ZABBIXAPI_SECRET", "s3cr3t-env"}},
       ""},
  };
  for (const auto& c : cases) {
    testing::DaemonHarness d(RELVANE_BINARY);
    const std::string conf = R"({"ZabbixAPI": {"Secret": "pw", "Endpoint": "http://127.0.0.1:1/api_jsonrpc.php",)"
                             R"( "Timeout": 2}, "HTTP": {"Listen": ")" + d.httpListen() + R"("},)"
                             // An unreachable Zabbix no longer ends the start; a missing master agent does.
                             R"( "AgentX": {"Address": ")" + (d.dir().path() / "no-such-socket").string() + R"("}})";
    ASSERT_TRUE(d.Start(conf, c.env)) << c.what;
    EXPECT_EQ(d.WaitExit(std::chrono::seconds(60)), 1) << c.what << ": " << d.Log();
    auto lines = d.Lines();
    ASSERT_FALSE(lines.empty()) << c.what;
    if (c.want.empty()) {
      EXPECT_EQ(d.Count("under the old prefix"), 0) << c.what << ": " << d.Log();
    } else {
      EXPECT_EQ(lines.front(), c.want) << c.what;
      EXPECT_EQ(d.Count("under the old prefix"), 1) << c.what << ": " << d.Log();
    }
    EXPECT_EQ(d.Log().find("s3cr3t-env"), std::string::npos) << c.what;
    EXPECT_EQ(d.Count("failed to get Zabbix Api version: "), 1) << c.what << ": " << d.Log();
    EXPECT_NE(lines.back().find("no-such-socket"), std::string::npos) << c.what << ": " << d.Log();
  }
}

// A configured state directory that cannot be used ends the start with a
// line naming it, before anything connects; the default one, missing on a
// machine the package never ran on, is one line and numbers in memory.
TEST(ConfigurationBinary, StateDirectory) {
  TempDir dir;
  dir.write("file", "x");
  const std::string zabbix = R"("ZabbixAPI": {"Secret": "pw", "Endpoint": "http://127.0.0.1:1/api_jsonrpc.php", "Timeout": 2})";
  for (const std::string& bad : {dir.path().string() + "/missing", dir.path().string() + "/file"}) {
    dir.write("relvane.json", R"({"StateDirectory": ")" + bad + R"(", )" + zabbix + "}");
    auto r = runIn(dir.path().string(), "-c relvane.json");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(withoutTime(r.out).find("\nstate directory " + bad + ": "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Zabbix"), std::string::npos) << r.out;
  }
  if (!std::filesystem::exists(kDefaultStateDir)) {
    dir.write("relvane.json", "{" + zabbix + "}");
    auto r = runIn(dir.path().string(), "-c relvane.json");
    EXPECT_EQ(r.code, 1) << r.out;
    const std::string out = withoutTime(r.out);
    EXPECT_NE(out.find("\nNotification numbers and log kept in memory, from "), std::string::npos) << r.out;
    EXPECT_NE(out.find("\nfailed to get Zabbix Api version: "), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(kDefaultStateDir));
  }
}

}  // namespace
}  // namespace relvane
