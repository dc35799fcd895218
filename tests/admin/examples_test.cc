// Every file in examples/ is the same working configuration in another
// format; each must load to the record the JSON one gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "relvane/config/configuration.h"

namespace relvane {
namespace {

namespace fs = std::filesystem;

Result<Configuration> loadExample(const std::string& ext) {
  // Copied to a directory of its own (per process: ctest runs tests side by
  // side) so that no other file of the search order can be taken instead.
  fs::path dir = fs::temp_directory_path() / ("relvane_example_" + ext + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(fs::path(RELVANE_SOURCE_DIR) / "examples" / ("relvane." + ext), dir / ("relvane." + ext));
  LoadOptions opts;
  opts.workDir = dir;
  opts.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto conf = loadConf((dir / ("relvane." + ext)).string(), opts);
  fs::remove_all(dir);
  return conf;
}

void expectSame(const Configuration& a, const Configuration& b) {
  EXPECT_EQ(a.AgentX.Address, b.AgentX.Address);
  EXPECT_EQ(a.AgentX.Net, b.AgentX.Net);
  EXPECT_EQ(a.AgentX.ReconnectInterval, b.AgentX.ReconnectInterval);
  EXPECT_EQ(a.AgentX.Timeout, b.AgentX.Timeout);
  EXPECT_EQ(a.HTTP.Net, b.HTTP.Net);
  EXPECT_EQ(a.HTTP.Listen, b.HTTP.Listen);
  EXPECT_EQ(a.HTTP.AllowFrom, b.HTTP.AllowFrom);
  EXPECT_EQ(a.HTTP.Token, b.HTTP.Token);
  EXPECT_EQ(a.HTTP.TokenFile, b.HTTP.TokenFile);
  EXPECT_EQ(a.CacheLifeTime, b.CacheLifeTime);
  EXPECT_EQ(a.MappingTable.RebuildInterval, b.MappingTable.RebuildInterval);
  EXPECT_EQ(a.MappingTable.ProblemTriggerInterval, b.MappingTable.ProblemTriggerInterval);
  EXPECT_EQ(a.MappingTable.AllowManualRebuild, b.MappingTable.AllowManualRebuild);
  EXPECT_EQ(a.InternalStatus.Enabled, b.InternalStatus.Enabled);
  EXPECT_EQ(a.InternalStatus.ShowConf, b.InternalStatus.ShowConf);
  EXPECT_EQ(a.InternalStatus.Endpoint, b.InternalStatus.Endpoint);
  EXPECT_EQ(a.SNMP.BaseOID, b.SNMP.BaseOID);
  EXPECT_EQ(a.SNMP.TrapOID, b.SNMP.TrapOID);
  EXPECT_EQ(a.SNMP.ProblemTrapOID, b.SNMP.ProblemTrapOID);
  EXPECT_EQ(a.SNMP.ClearTrapOID, b.SNMP.ClearTrapOID);
  EXPECT_EQ(a.SNMP.ProblemBaseOID, b.SNMP.ProblemBaseOID);
  EXPECT_EQ(a.SNMP.ProblemMinSeverity, b.SNMP.ProblemMinSeverity);
  EXPECT_EQ(a.SNMP.ProblemHideAck, b.SNMP.ProblemHideAck);
  EXPECT_EQ(a.SNMP.ProblemTagFilter, b.SNMP.ProblemTagFilter);
  EXPECT_EQ(a.SNMP.TrapTimer, b.SNMP.TrapTimer);
  EXPECT_EQ(a.SNMP.NotificationLogSize, b.SNMP.NotificationLogSize);
  EXPECT_EQ(a.SNMP.HeartbeatInterval, b.SNMP.HeartbeatInterval);
  EXPECT_EQ(a.SNMP.StatusBaseOID, b.SNMP.StatusBaseOID);
  EXPECT_EQ(a.StateDirectory, b.StateDirectory);
  EXPECT_EQ(a.SNMP.OIDGroups, b.SNMP.OIDGroups);
  EXPECT_EQ(a.SNMP.Hostgroups.CountUnknown, b.SNMP.Hostgroups.CountUnknown);
  EXPECT_EQ(a.SNMP.Hostgroups.CountAcknowledgeStatus, b.SNMP.Hostgroups.CountAcknowledgeStatus);
  EXPECT_EQ(a.SNMP.Hostgroups.BaseOID, b.SNMP.Hostgroups.BaseOID);
  EXPECT_EQ(a.SNMP.Hostgroups.Groups, b.SNMP.Hostgroups.Groups);
  EXPECT_EQ(a.SNMP.ProblemTrapsEnabled, b.SNMP.ProblemTrapsEnabled);
  EXPECT_EQ(a.SNMP.OIDSuffixTrapsEnabled, b.SNMP.OIDSuffixTrapsEnabled);
  EXPECT_EQ(a.ZabbixAPI.Secret, b.ZabbixAPI.Secret);
  EXPECT_EQ(a.ZabbixAPI.Token, b.ZabbixAPI.Token);
  EXPECT_EQ(a.ZabbixAPI.Timeout, b.ZabbixAPI.Timeout);
  EXPECT_EQ(a.ZabbixAPI.Endpoint, b.ZabbixAPI.Endpoint);
  EXPECT_EQ(a.ZabbixAPI.User, b.ZabbixAPI.User);
  EXPECT_EQ(a.ZabbixAPI.PrefetchBatch, b.ZabbixAPI.PrefetchBatch);
  EXPECT_EQ(a.ZabbixAPI.CAFile, b.ZabbixAPI.CAFile);
}

TEST(Examples, JsonIsTheDocumentedConfiguration) {
  auto conf = loadExample("json");
  ASSERT_TRUE(conf.has_value()) << conf.error().text();
  EXPECT_EQ(conf->ZabbixAPI.Endpoint, "http://127.0.0.1/zabbix/api_jsonrpc.php");
  EXPECT_EQ(conf->AgentX.Address, "/var/agentx/master");
  EXPECT_EQ(conf->SNMP.ProblemBaseOID, "1.3.6.1.4.1.3043.8.1.1");
  EXPECT_TRUE(conf->SNMP.ProblemTrapsEnabled);
  EXPECT_TRUE(conf->SNMP.OIDSuffixTrapsEnabled);
  EXPECT_FALSE(conf->InternalStatus.ShowConf);
  EXPECT_EQ(conf->SNMP.ProblemMinSeverity, 2);
  EXPECT_EQ(conf->CacheLifeTime, std::chrono::seconds(5));
  EXPECT_EQ(conf->SNMP.OIDGroups, (std::map<std::string, std::string>{{"network", "1.3.6.1.4.1.3043.7.56"}}));
  EXPECT_EQ(conf->SNMP.Hostgroups.Groups,
            (std::map<std::string, std::string>{{"Linux servers", "1"}, {"Zabbix servers", "2"}}));
}

class ExampleFormat : public testing::TestWithParam<const char*> {};

TEST_P(ExampleFormat, LoadsLikeTheJsonExample) {
  auto json = loadExample("json");
  ASSERT_TRUE(json.has_value()) << json.error().text();
  auto conf = loadExample(GetParam());
  ASSERT_TRUE(conf.has_value()) << conf.error().text();
  expectSame(*conf, *json);
}

INSTANTIATE_TEST_SUITE_P(Formats, ExampleFormat,
                         testing::Values("toml", "yaml", "properties", "hcl", "env", "ini"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace relvane
