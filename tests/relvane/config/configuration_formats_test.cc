// The same configuration written in every format family loads to the same
// record (testdata/config/same_*). Each has its own base name: with a
// shared one the search would find the .json file first for every type.
#include <gtest/gtest.h>

#include <filesystem>

#include "relvane/config/configuration.h"
#include "relvane/config/keys.h"
#include "support/temp_dir.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

// The keys the files leave out keep their defaults.
Configuration defaults() {
  relvane::testing::TempDir dir;
  dir.write("d.json", R"({"ZabbixAPI": {"Secret": "x"}})");
  auto c = loadConf((dir.path() / "d.json").string(), LoadOptions{dir.path(), [](const std::string&) { return std::nullopt; }});
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return {};
  c->ConfigFile.clear();
  return *c;
}

Configuration expected() {
  Configuration c = defaults();
  c.AgentX.Address = "localhost:705";
  c.AgentX.Net = "tcp";
  c.AgentX.ReconnectInterval = 3s;
  c.AgentX.Timeout = 20s;
  c.AgentX.AnswerDeadline = 2s;
  c.HTTP.Net = "tcp";
  c.HTTP.Listen = "0.0.0.0:3001";
  c.HTTP.AllowFrom = {"192.0.2.10", "2001:db8::/32", "10.1.0.0/16"};
  c.HTTP.Token = "t0ken-abc";
  c.CacheLifeTime = 9s;
  c.MappingTable.RebuildInterval = 600s;
  c.MappingTable.ProblemTriggerInterval = 30s;
  c.MappingTable.AllowManualRebuild = false;
  c.InternalStatus.Enabled = false;
  c.InternalStatus.ShowConf = false;
  c.InternalStatus.Endpoint = "/status";
  c.SNMP.BaseOID = "1.3.6.1.4.1.3043.7.60";
  c.SNMP.TrapOID = "1.3.6.1.4.1.3043.0.1";
  c.SNMP.ProblemTrapOID = "1.3.6.1.4.1.3049.7.60";
  c.SNMP.ProblemBaseOID = "1.3.6.1.4.1.3043.7.61";
  c.SNMP.ProblemMinSeverity = 2;
  c.SNMP.ProblemHideAck = true;
  c.SNMP.ProblemTagFilter = "snmp";
  c.SNMP.TrapTimer = 1500;
  c.SNMP.StatusBaseOID = "1.3.6.1.4.1.3043.8.4";  // the defaults of the keys the files leave out
  c.StateDirectory = kDefaultStateDirectory;
  c.SNMP.OIDGroups = {{"servers", "1.3.6.1.4.1.3043.7.62"}, {"network", "1.3.6.1.4.1.3043.7.63"}};
  c.SNMP.Hostgroups.CountUnknown = true;
  c.SNMP.Hostgroups.CountAcknowledgeStatus = "unacknowledged";
  c.SNMP.Hostgroups.BaseOID = "1.3.6.1.4.1.3046.7.60";
  c.SNMP.Hostgroups.Groups = {{"Linux servers", "1"}, {"Network <core>", "-2"}};
  c.SNMP.ProblemTrapsEnabled = true;
  c.SNMP.OIDSuffixTrapsEnabled = true;
  c.ZabbixAPI.Secret = " s3cret pw ";
  c.ZabbixAPI.Timeout = 4s;
  c.ZabbixAPI.Endpoint = "https://zabbix.example.org/api_jsonrpc.php";
  c.ZabbixAPI.User = "relvane";
  c.ZabbixAPI.PrefetchBatch = 50;
  return c;
}

TEST(ConfigurationFormats, EveryFormatLoadsTheSameRecord) {
  const std::filesystem::path dir = std::filesystem::path(RELVANE_SOURCE_DIR) / "tests/relvane/testdata/config";
  const Configuration want = expected();
  for (const char* ext : {"json", "toml", "yaml", "properties", "hcl", "env", "ini"}) {
    std::string path = (dir / ("same_" + std::string(ext) + "." + ext)).string();
    auto got = loadConf(path, LoadOptions{dir, [](const std::string&) { return std::nullopt; }});
    ASSERT_TRUE(got) << ext << ": " << got.error().text();
    EXPECT_EQ(got->ConfigFile, path);
    Configuration g = *got;
    g.ConfigFile.clear();
    EXPECT_EQ(configurationJSON(g), configurationJSON(want)) << ext;
    EXPECT_EQ(g.ZabbixAPI.Secret, want.ZabbixAPI.Secret) << ext;
    EXPECT_EQ(g.ZabbixAPI.User, want.ZabbixAPI.User) << ext;
    EXPECT_EQ(g.HTTP.AllowFrom, want.HTTP.AllowFrom) << ext;
    EXPECT_EQ(g.HTTP.Token, want.HTTP.Token) << ext;
    // Every key, the secrets the page leaves out included.
    for (const ConfigKey& k : configurationKeys()) {
      platform::JSONWriter a, b;
      k.write(a, g, KeyForm::kWhole);
      k.write(b, want, KeyForm::kWhole);
      EXPECT_EQ(a.str(), b.str()) << ext << ": " << k.name;
    }
  }
}

}  // namespace
}  // namespace relvane
