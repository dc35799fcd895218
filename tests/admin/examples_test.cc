// Every file in examples/ is the same working configuration in another
// format; each must load to the record the JSON one gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "relvane/config/configuration.h"
#include "relvane/config/keys.h"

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

// Every key, secrets included, compared by its value as read.
void expectSame(const Configuration& a, const Configuration& b) {
  for (const ConfigKey& k : configurationKeys()) {
    if (!k.read) continue;  // ConfigFile: each example is its own file
    platform::JSONWriter wa, wb;
    k.write(wa, a, KeyForm::kWhole);
    k.write(wb, b, KeyForm::kWhole);
    EXPECT_EQ(wa.str(), wb.str()) << k.name;
  }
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
