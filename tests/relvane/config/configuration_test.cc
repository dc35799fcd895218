#include "relvane/config/configuration.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "support/temp_dir.h"

namespace relvane {
namespace {

using relvane::testing::TempDir;
using namespace std::chrono_literals;

platform::config::EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// loadConf in a temp working directory holding the given files, with a
// temp directory of its own in place of /etc/zabbix.
struct Env {
  TempDir dir;
  TempDir system;
  std::map<std::string, std::string> vars;

  Env& file(const std::string& name, const std::string& text) {
    dir.write(name, text);
    return *this;
  }
  Env& systemFile(const std::string& name, const std::string& text) {
    system.write(name, text);
    return *this;
  }
  Result<Configuration> load(const std::string& path) {
    return loadConf(path, LoadOptions{dir.path(), fakeEnv(vars), system.path().string()});
  }
  std::string error(const std::string& path) {
    auto c = load(path);
    return c ? "loaded " + c->ConfigFile : c.error().text();
  }
  std::string d() const { return dir.path().string(); }
  std::string sys() const { return system.path().string(); }
  // The search directories of a path without a directory part, as the
  // "Not Found" error lists them.
  std::string both() const { return "[" + d() + " " + sys() + "]"; }
};

constexpr const char* kMinimal = R"({"ZabbixAPI": {"Secret": "pw"}})";

TEST(Configuration, Defaults) {
  Env e;
  e.file("relvane.json", kMinimal);
  auto c = e.load("relvane.json");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ConfigFile, e.d() + "/relvane.json");
  EXPECT_EQ(c->ZabbixAPI.Secret, "pw");
  EXPECT_EQ(c->ZabbixAPI.User, "Admin");
  EXPECT_EQ(configurationJSON(*c),
            R"({"AgentX":{"Address":"/var/agentx/master","Net":"unix","ReconnectInterval":1000000000,"Timeout":15000000000,"AnswerDeadline":4000000000},)"
            R"("HTTP":{"Net":"tcp4","Listen":"127.0.0.1:3000","AllowFrom":[],"TokenFile":""},"ConfigFile":")" + e.d() + R"(/relvane.json",)"
            R"("CacheLifeTime":5000000000,"StateDirectory":"/var/lib/relvane","MappingTable":{"RebuildInterval":3600000000000,"ProblemTriggerInterval":5000000000,"AllowManualRebuild":true},)"
            R"("InternalStatus":{"Enabled":true,"ShowConf":true,"Endpoint":"/debug/vars"},)"
            R"("SNMP":{"BaseOID":"1.3.6.1.4.1.3043.7.55","TrapOID":"1.3.6.1.4.1.3043.0","ProblemTrapOID":"1.3.6.1.4.1.3049.7.55","ClearTrapOID":"",)"
            R"("ProblemBaseOID":"","ProblemMinSeverity":0,"ProblemHideAck":false,"ProblemTagFilter":"","TrapTimer":0,)"
            R"("NotificationLogSize":1000,"HeartbeatInterval":0,"StatusBaseOID":"1.3.6.1.4.1.3043.8.4","OIDGroups":{},)"
            R"("Hostgroups":{"CountUnknown":false,"CountAcknowledgeStatus":"all","BaseOID":"1.3.6.1.4.1.3046.7.55","Groups":{}},)"
            R"("ProblemTrapsEnabled":false,"OIDSuffixTrapsEnabled":false},)"
            R"("ZabbixAPI":{"Timeout":10000000000,"Endpoint":"http://127.0.0.1/zabbix/api_jsonrpc.php","PrefetchBatch":100,"BuildPageSize":2000,"CAFile":""}})");
  EXPECT_EQ(c->ZabbixAPI.PrefetchBatch, 100);
  EXPECT_EQ(c->ZabbixAPI.BuildPageSize, 2000);
}

TEST(Configuration, StateAndStatusKeys) {
  Env e;
  e.file("c.json", R"({"StateDirectory": " /srv/relvane ",
                       "SNMP": {"NotificationLogSize": 50, "HeartbeatInterval": 30, "StatusBaseOID": "1.3.6.1.4.1.99.4"},
                       "ZabbixAPI": {"Secret": "pw"}})");
  auto c = e.load("c.json");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->StateDirectory, "/srv/relvane");
  EXPECT_EQ(c->SNMP.NotificationLogSize, 50);
  EXPECT_EQ(c->SNMP.HeartbeatInterval, 30s);
  EXPECT_EQ(c->SNMP.StatusBaseOID, "1.3.6.1.4.1.99.4");
  e.file("d.json", R"({"SNMP": {"HeartbeatInterval": "soon"}, "ZabbixAPI": {"Secret": "pw"}})");
  EXPECT_NE(e.error("d.json").find("SNMP.HeartbeatInterval"), std::string::npos) << e.error("d.json");
}

TEST(Configuration, SearchRules) {
  {  // The type comes from the given path: a YAML file found first is read as JSON.
    Env e;
    e.file("relvane.yaml", "ZabbixAPI:\n  Secret: pw\n");
    EXPECT_EQ(e.error("relvane.json"),
              "While parsing config: line 1, column 1: syntax error while parsing value - invalid literal");
  }
  {  // Without an extension the bare name is never read; the first typed file is.
    Env e;
    e.file("relvane", kMinimal).file("relvane.toml", "[ZabbixAPI]\nSecret = \"toml\"\n").file("relvane.ini", "x");
    auto c = e.load("relvane");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->ConfigFile, e.d() + "/relvane.toml");
    EXPECT_EQ(c->ZabbixAPI.Secret, "toml");
  }
  {  // With an extension the bare name is the last try, read by the given type.
    Env e;
    e.file("relvane", "[ZabbixAPI]\nSecret = \"bare\"\n");
    auto c = e.load("relvane.toml");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->ConfigFile, e.d() + "/relvane");
  }
  {  // A directory part limits the search to that directory.
    Env e;
    e.file("relvane.json", kMinimal).file("sub/other.json", kMinimal);
    EXPECT_EQ(e.error("sub/relvane.json"), "Config File \"relvane\" Not Found in \"[" + e.d() + "/sub]\"");
    EXPECT_EQ(e.error("./sub/../sub/other.json"), "loaded " + e.d() + "/sub/other.json");
    EXPECT_EQ(e.error(e.d() + "/sub/other.json"), "loaded " + e.d() + "/sub/other.json");
  }
  {
    Env e;
    EXPECT_EQ(e.error("nothere.json"), "Config File \"nothere\" Not Found in \"" + e.both() + "\"");
    EXPECT_EQ(e.error("sub/"), "Config File \"config\" Not Found in \"[" + e.d() + "/sub]\"");
    EXPECT_EQ(e.error(".json"), "Config File \"config\" Not Found in \"" + e.both() + "\"");
    e.file("config.yml", "ZabbixAPI: {Secret: pw}\n");
    EXPECT_EQ(e.error(""), "loaded " + e.d() + "/config.yml");
  }
  {  // An unknown type is reported once some file of the name is found.
    Env e;
    EXPECT_EQ(e.error("relvane.txt"), "Config File \"relvane\" Not Found in \"" + e.both() + "\"");
    e.file("relvane", kMinimal);
    EXPECT_EQ(e.error("relvane.txt"), "Unsupported Config Type \"txt\"");
    // A bare dot gives no type, so the bare name is not tried.
    EXPECT_EQ(e.error("relvane."), "Config File \"relvane\" Not Found in \"" + e.both() + "\"");
  }
  {  // The file named is read as it exists, its type unknown or not.
    Env e;
    e.file("relvane.txt", kMinimal);
    EXPECT_EQ(e.error("relvane.txt"), "Unsupported Config Type \"txt\"");
  }
}

// A file that exists under the name given is the one read, whatever other
// types of the name lie beside it or earlier in the search; only a name that
// exists nowhere falls back to the search by type.
TEST(Configuration, TheFileNamedIsRead) {
  const std::string json = R"({"ZabbixAPI": {"Secret": "json"}})";
  const std::string yaml = "ZabbixAPI:\n  Secret: yaml\n";
  const std::string toml = "[ZabbixAPI]\nSecret = \"toml\"\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> work, system;  // file -> text
    std::string path;
    std::string wantFile;  // relative to the working ("w/") or system ("s/") directory
    std::string wantSecret;
  } cases[] = {
      {"yaml beside json", {{"relvane.json", json}, {"relvane.yaml", yaml}}, {}, "relvane.yaml", "w/relvane.yaml",
       "yaml"},
      {"toml in a directory beside json", {{"sub/relvane.json", json}, {"sub/relvane.toml", toml}}, {},
       "sub/relvane.toml", "w/sub/relvane.toml", "toml"},
      {"json in the system directory over yaml in the working one", {{"relvane.yaml", yaml}},
       {{"relvane.json", json}}, "relvane.json", "s/relvane.json", "json"},
      {"only the system directory", {}, {{"relvane.toml", toml}}, "relvane.toml", "s/relvane.toml", "toml"},
      {"another type in the system directory", {}, {{"relvane.json", json}}, "relvane.toml", "s/relvane.json", ""},
  };
  for (const auto& c : cases) {
    Env e;
    for (const auto& [name, text] : c.work) e.file(name, text);
    for (const auto& [name, text] : c.system) e.systemFile(name, text);
    auto conf = e.load(c.path);
    std::string want = (c.wantFile.starts_with("w/") ? e.d() : e.sys()) + "/" + c.wantFile.substr(2);
    if (c.wantSecret.empty()) {  // found by the search, read by the type asked for: not TOML
      ASSERT_FALSE(conf) << c.what;
      EXPECT_TRUE(conf.error().text().starts_with("While parsing config: ")) << c.what << ": " << conf.error().text();
      continue;
    }
    ASSERT_TRUE(conf) << c.what << ": " << conf.error().text();
    EXPECT_EQ(conf->ConfigFile, want) << c.what;
    EXPECT_EQ(conf->ZabbixAPI.Secret, c.wantSecret) << c.what;
  }
}

TEST(Configuration, TheSystemDirectoryIsEtcZabbix) {
  EXPECT_EQ(LoadOptions{}.systemDir, "/etc/zabbix/");
}

TEST(Configuration, ValuesAndEnvironment) {
  Env e;
  e.file("c.json", R"({"MappingTable": {"RebuildInterval": 2.9, "ProblemTriggerInterval": -1.9},
                       "snmp": {"baseoid": "  1.3.6.1  ", "TrapTimer": 7},
                       "ZabbixAPI": {"Secret": "  spaced pw  "}})");
  e.vars = {{"TELMIR_HTTP_LISTEN", "0.0.0.0:3001"}, {"TELMIR_HTTP_NET", ""}};
  auto c = e.load("c.json");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->MappingTable.RebuildInterval, 2s);
  EXPECT_EQ(c->MappingTable.ProblemTriggerInterval, -1s);
  EXPECT_EQ(c->SNMP.BaseOID, "1.3.6.1");
  EXPECT_EQ(c->SNMP.TrapTimer, 7);
  EXPECT_EQ(c->ZabbixAPI.Secret, "  spaced pw  ");
  EXPECT_EQ(c->HTTP.Listen, "0.0.0.0:3001");
  EXPECT_EQ(c->HTTP.Net, "tcp4");

  // A file that sets one key keeps the defaults of its neighbours.
  Env only;
  only.file("c.yaml", "MappingTable:\n  AllowManualRebuild: false\nZabbixAPI:\n  Secret: x\n");
  auto o = only.load("c.yaml");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE(o->MappingTable.AllowManualRebuild);
  EXPECT_EQ(o->MappingTable.RebuildInterval, 3600s);
  EXPECT_EQ(o->MappingTable.ProblemTriggerInterval, 5s);
}

// Every kind of key can be overridden, under RELVANE_ or the older TELMIR_;
// the new form wins, and an empty variable counts as unset.
TEST(Configuration, EnvironmentOverridesOfEveryKind) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::function<bool(const Configuration&)> holds;
    const char* what;
  } cases[] = {
      {{{"RELVANE_CACHELIFETIME", "60"}}, [](const Configuration& c) { return c.CacheLifeTime == 60s; }, "duration"},
      {{{"RELVANE_ZABBIXAPI_TIMEOUT", " 2.9 "}}, [](const Configuration& c) { return c.ZabbixAPI.Timeout == 2s; },
       "duration with blanks and a fraction"},
      {{{"RELVANE_SNMP_TRAPTIMER", "250"}}, [](const Configuration& c) { return c.SNMP.TrapTimer == 250; }, "integer"},
      {{{"RELVANE_ZABBIXAPI_PREFETCHBATCH", "0"}}, [](const Configuration& c) { return c.ZabbixAPI.PrefetchBatch == 0; },
       "integer zero"},
      {{{"RELVANE_INTERNALSTATUS_SHOWCONF", "FALSE"}}, [](const Configuration& c) { return !c.InternalStatus.ShowConf; },
       "boolean"},
      {{{"RELVANE_SNMP_PROBLEMTRAPSENABLED", "true"}}, [](const Configuration& c) { return c.SNMP.ProblemTrapsEnabled; },
       "boolean true"},
      {{{"RELVANE_HTTP_LISTEN", "0.0.0.0:3001"}}, [](const Configuration& c) { return c.HTTP.Listen == "0.0.0.0:3001"; },
       "text"},
      {{{"TELMIR_CACHELIFETIME", "10"}}, [](const Configuration& c) { return c.CacheLifeTime == 10s; }, "old form"},
      {{{"TELMIR_CACHELIFETIME", "10"}, {"RELVANE_CACHELIFETIME", "20"}},
       [](const Configuration& c) { return c.CacheLifeTime == 20s; }, "the new form wins"},
      {{{"TELMIR_CACHELIFETIME", "10"}, {"RELVANE_CACHELIFETIME", ""}},
       [](const Configuration& c) { return c.CacheLifeTime == 10s; }, "an empty new form is unset"},
      {{{"RELVANE_HTTP_ALLOWFROM", "127.0.0.1, 10.0.0.0/8"}},
       [](const Configuration& c) { return c.HTTP.AllowFrom == std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"}; },
       "list of texts"},
  };
  for (const auto& c : cases) {
    Env e;
    e.file("c.json", kMinimal);
    e.vars = c.vars;
    auto conf = e.load("c.json");
    ASSERT_TRUE(conf) << c.what << ": " << conf.error().text();
    EXPECT_TRUE(c.holds(*conf)) << c.what;
  }
}

TEST(Configuration, FieldErrors) {
  struct Case {
    std::string json;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {R"({})", {}, "ZabbixAPI.Secret key value <nil> is not a string"},
      {R"({"ZabbixAPI": {"Secret": null}})", {}, "ZabbixAPI.Secret key value <nil> is not a string"},
      {R"({"ZabbixAPI": {"Secret": 1234}})", {}, "ZabbixAPI.Secret key value <hidden> is not a string"},
      {R"({"ZabbixAPI": {"Secret": "x"}, "MappingTable": {"RebuildInterval": "60"}})", {},
       "MappingTable.RebuildInterval key value 60 is not a integer"},
      // An override that does not convert names its variable.
      {kMinimal, {{"RELVANE_CACHELIFETIME", "ten"}},
       "environment variable RELVANE_CACHELIFETIME: \"ten\" is not a whole number (CacheLifeTime)"},
      {kMinimal, {{"TELMIR_INTERNALSTATUS_ENABLED", "yes"}},
       "environment variable TELMIR_INTERNALSTATUS_ENABLED: \"yes\" is not true or false (InternalStatus.Enabled)"},
      {kMinimal, {{"RELVANE_MAPPINGTABLE_REBUILDINTERVAL", "1h"}},
       "environment variable RELVANE_MAPPINGTABLE_REBUILDINTERVAL: \"1h\" is not a whole number "
       "(MappingTable.RebuildInterval)"},
      // Booleans are read before text, text before durations.
      {R"({"SNMP": {"TrapTimer": "x", "Hostgroups": {"CountUnknown": 1}}})", {},
       "SNMP.Hostgroups.CountUnknown key value 1 is not a boolean"},
      {R"({"HTTP": {"Listen": ["a", "b"]}, "CacheLifeTime": "x"})", {}, "HTTP.Listen key value [a b] is not a string"},
      // Within a kind, in the documented order, not the record's.
      {R"({"MappingTable": {"AllowManualRebuild": 1}, "InternalStatus": {"Enabled": 1}})", {},
       "InternalStatus.Enabled key value 1 is not a boolean"},
      {R"({"AgentX": {"Address": 1}, "InternalStatus": {"Endpoint": 2}})", {},
       "InternalStatus.Endpoint key value 2 is not a string"},
      {R"({"ZabbixAPI": {"Secret": "x"}, "AgentX": {"Timeout": "a"}, "MappingTable": {"RebuildInterval": "b"}})", {},
       "MappingTable.RebuildInterval key value b is not a integer"},
      {R"({"ZabbixAPI": {"Secret": "x"}, "AgentX": {"Timeout": 9223372037}})", {},
       "AgentX.Timeout key value 9223372037 is too large for a duration in seconds"},
      {R"({"ZabbixAPI": {"Secret": "x"}, "SNMP": {"TrapTimer": 1e300}})", {}, "SNMP.TrapTimer key value 1e+300 is not a integer"},
      {R"({"ZabbixAPI": {"Secret": "x", "PrefetchBatch": "50"}})", {},
       "ZabbixAPI.PrefetchBatch key value 50 is not a integer"},
      {R"({"ZabbixAPI": {"Secret": "x", "PrefetchBatch": true}})", {},
       "ZabbixAPI.PrefetchBatch key value true is not a integer"},
      // From the environment it is checked like any other value.
      {kMinimal, {{"RELVANE_ZABBIXAPI_PREFETCHBATCH", "5000"}}, "Invalid PrefetchBatch: 5000 (0 to 1000)"},
      {R"({"ZabbixAPI": {"Secret": "x", "prefetchbatch": -1}})", {}, "Invalid PrefetchBatch: -1 (0 to 1000)"},
      // The list keys.
      {kMinimal, {{"RELVANE_SNMP_OIDGROUPS", "a=1.2"}},
       "SNMP.OIDGroups must be a list of objects with the text members \"name\" and \"baseoid\""},
      {R"({"ZabbixAPI": {"Secret": "x"}, "SNMP": {"OIDGroups": {"name": "a", "baseoid": "1"}}})", {},
       "SNMP.OIDGroups must be a list of objects with the text members \"name\" and \"baseoid\""},
      {R"({"ZabbixAPI": {"Secret": "x"}, "SNMP": {"OIDGroups": [{"name": "a", "baseoid": "1"}, "b"]}})", {},
       "SNMP.OIDGroups entry 2 is not an object with \"name\" and \"baseoid\""},
      {R"({"ZabbixAPI": {"Secret": "x"}, "SNMP": {"OIDGroups": [{"baseoid": "1"}]}})", {},
       "SNMP.OIDGroups entry 1: member \"name\" is missing"},
      {R"({"ZabbixAPI": {"Secret": "x"}, "SNMP": {"Hostgroups": {"Groups": [{"name": "a", "oidsuffix": 5}]}}})", {},
       "SNMP.Hostgroups.Groups entry 1: member \"oidsuffix\" is 5, not text; write it in quotes"},
      // Validation runs last.
      {R"({"ZabbixAPI": {"Secret": "x"}, "SNMP": {"OIDGroups": [{"name": "g", "baseoid": "1..2"}]}})", {},
       "Invalid OID for group g: 1..2"},
  };
  for (const auto& c : cases) {
    Env e;
    e.file("c.json", c.json);
    e.vars = c.env;
    EXPECT_EQ(e.error("c.json"), c.want) << c.json;
  }
}

TEST(Configuration, ListKeys) {
  Env e;
  e.file("c.yaml",
         "ZabbixAPI: {Secret: x}\n"
         "SNMP:\n"
         "  OIDGroups:\n"
         "    - {Name: a, BASEOID: '1.1'}\n"
         "    - {name: ' a ', baseoid: ' 1.2 '}\n"
         "  Hostgroups:\n"
         "    Groups: []\n");
  auto c = e.load("c.yaml");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->SNMP.OIDGroups, (std::map<std::string, std::string>{{"a", "1.2"}}));
  EXPECT_TRUE(c->SNMP.Hostgroups.Groups.empty());
}

Configuration validDefaults() {
  Env e;
  e.file("c.json", kMinimal);
  return *e.load("c.json");
}

TEST(Configuration, Validation) {
  EXPECT_TRUE(validateConf(validDefaults()));
  struct Case {
    std::function<void(Configuration&)> change;
    std::string want;  // "" = valid
  } cases[] = {
      {[](Configuration& c) { c.SNMP.ProblemBaseOID = "1.3.x"; }, "Invalid ProblemOID: 1.3.x"},
      {[](Configuration& c) { c.SNMP.ProblemBaseOID = "1.3.6.1.4.1.3043.7.55"; },
       "Invalid OID 1.3.6.1.4.1.3043.7.55 must be unique"},
      {[](Configuration& c) { c.SNMP.ProblemBaseOID = "1.3.6.1.4.1.3043.7.055"; }, ""},
      {[](Configuration& c) { c.SNMP.ProblemTrapOID = ""; }, ""},
      {[](Configuration& c) { c.SNMP.ProblemTrapOID = "1.3."; }, "Invalid ProblemTrapOID: 1.3."},
      {[](Configuration& c) { c.SNMP.ClearTrapOID = "1.3.6.1.4.1.3043.8.0.5"; }, ""},
      {[](Configuration& c) { c.SNMP.ClearTrapOID = "clear"; }, "Invalid ClearTrapOID: clear"},
      {[](Configuration& c) { c.SNMP.ProblemTrapOID = c.SNMP.BaseOID; }, "Invalid OID 1.3.6.1.4.1.3043.7.55 must be unique"},
      {[](Configuration& c) { c.SNMP.ProblemTagFilter = std::string(255, 't'); }, ""},
      {[](Configuration& c) { c.SNMP.ProblemTagFilter = std::string(256, 't'); }, "Invalid ProblemTagFilter: " + std::string(256, 't')},
      {[](Configuration& c) { c.SNMP.TrapTimer = -1; }, "Invalid TrapTimer: -1"},
      {[](Configuration& c) { c.AgentX.AnswerDeadline = std::chrono::seconds(-1); }, "Invalid AnswerDeadline: -1 (0 or more seconds)"},
      {[](Configuration& c) { c.SNMP.TrapTimer = 0; }, ""},
      {[](Configuration& c) { c.SNMP.NotificationLogSize = -1; }, "Invalid NotificationLogSize: -1 (0 to 1000000)"},
      {[](Configuration& c) { c.SNMP.NotificationLogSize = 0; }, ""},
      {[](Configuration& c) { c.SNMP.NotificationLogSize = 1000000; }, ""},
      {[](Configuration& c) { c.SNMP.NotificationLogSize = 1000001; }, "Invalid NotificationLogSize: 1000001 (0 to 1000000)"},
      {[](Configuration& c) { c.SNMP.HeartbeatInterval = std::chrono::seconds(-5); }, "Invalid HeartbeatInterval: -5"},
      {[](Configuration& c) { c.SNMP.HeartbeatInterval = std::chrono::seconds(60); }, ""},
      {[](Configuration& c) { c.SNMP.StatusBaseOID = "1.3.x"; }, "Invalid StatusBaseOID: 1.3.x"},
      {[](Configuration& c) { c.SNMP.StatusBaseOID = ""; }, "Invalid StatusBaseOID: "},
      {[](Configuration& c) { c.SNMP.StatusBaseOID = c.SNMP.BaseOID; }, "Invalid OID 1.3.6.1.4.1.3043.7.55 must be unique"},
      {[](Configuration& c) { c.StateDirectory = ""; }, "Invalid StateDirectory: empty"},
      {[](Configuration& c) { c.SNMP.BaseOID = ""; }, "Invalid BaseOID: "},
      {[](Configuration& c) { c.SNMP.BaseOID = "1.3.4294967296"; }, "Invalid BaseOID: 1.3.4294967296"},
      {[](Configuration& c) { c.SNMP.BaseOID = "1.3.4294967295"; }, ""},
      {[](Configuration& c) { c.SNMP.OIDGroups = {{"g", "1.2."}}; }, "Invalid OID for group g: 1.2."},
      {[](Configuration& c) { c.SNMP.Hostgroups.Groups = {{"a", "-3"}, {"b", "+7"}, {"c", "9223372036854775807"}}; }, ""},
      {[](Configuration& c) { c.SNMP.Hostgroups.Groups = {{"h", "3a"}}; }, "Invalid OIDSuffix for group h: 3a"},
      {[](Configuration& c) { c.SNMP.Hostgroups.Groups = {{"h", ""}}; }, "Invalid OIDSuffix for group h: "},
      {[](Configuration& c) { c.SNMP.Hostgroups.Groups = {{"h", "1.2"}}; }, "Invalid OIDSuffix for group h: 1.2"},
      {[](Configuration& c) { c.SNMP.Hostgroups.Groups = {{"h", "9223372036854775808"}}; },
       "Invalid OIDSuffix for group h: 9223372036854775808"},
      {[](Configuration& c) { c.SNMP.Hostgroups.Groups = {{"h", "-9223372036854775808"}}; }, ""},
      {[](Configuration& c) { c.SNMP.Hostgroups.CountAcknowledgeStatus = "All"; },
       "Invalid CountAcknowledgeStatus: invalid value, accepted: all, acknowledged, unacknowledged, lastunacknowledged"},
      {[](Configuration& c) { c.SNMP.Hostgroups.CountAcknowledgeStatus = "lastunacknowledged"; }, ""},
      {[](Configuration& c) { c.ZabbixAPI.PrefetchBatch = -1; }, "Invalid PrefetchBatch: -1 (0 to 1000)"},
      {[](Configuration& c) { c.ZabbixAPI.BuildPageSize = -1; }, "Invalid BuildPageSize: -1 (0 to 100000)"},
      {[](Configuration& c) { c.ZabbixAPI.BuildPageSize = 100001; },
       "Invalid BuildPageSize: 100001 (0 to 100000)"},
      {[](Configuration& c) { c.ZabbixAPI.BuildPageSize = 0; }, ""},  // one call for a whole list
      {[](Configuration& c) { c.ZabbixAPI.PrefetchBatch = 1001; }, "Invalid PrefetchBatch: 1001 (0 to 1000)"},
      {[](Configuration& c) { c.ZabbixAPI.PrefetchBatch = std::numeric_limits<std::int64_t>::min(); },
       "Invalid PrefetchBatch: -9223372036854775808 (0 to 1000)"},
      {[](Configuration& c) { c.ZabbixAPI.PrefetchBatch = 1; }, ""},
      {[](Configuration& c) { c.ZabbixAPI.PrefetchBatch = 1000; }, ""},
      // Only the first failing rule is reported, in the order of the rules.
      {[](Configuration& c) {
         c.SNMP.ProblemBaseOID = "bad";
         c.SNMP.BaseOID = "";
       },
       "Invalid ProblemOID: bad"},
      {[](Configuration& c) {
         c.SNMP.TrapTimer = -1;
         c.SNMP.ProblemTagFilter = std::string(256, 'x');
       },
       "Invalid ProblemTagFilter: " + std::string(256, 'x')},
      {[](Configuration& c) {
         c.SNMP.Hostgroups.CountAcknowledgeStatus = "All";
         c.SNMP.OIDGroups = {{"g", "1..2"}};
       },
       "Invalid OID for group g: 1..2"},
      {[](Configuration& c) {
         c.SNMP.ProblemBaseOID = "bad";
         c.ZabbixAPI.PrefetchBatch = -1;
       },
       "Invalid ProblemOID: bad"},
      // The OIDs' uniqueness comes after the documented rules, before the
      // checks of the keys added since.
      {[](Configuration& c) {
         c.SNMP.ProblemBaseOID = c.SNMP.BaseOID;
         c.SNMP.Hostgroups.CountAcknowledgeStatus = "All";
       },
       "Invalid CountAcknowledgeStatus: invalid value, accepted: all, acknowledged, unacknowledged, lastunacknowledged"},
      {[](Configuration& c) {
         c.SNMP.ProblemBaseOID = c.SNMP.BaseOID;
         c.ZabbixAPI.BuildPageSize = -1;
       },
       "Invalid OID 1.3.6.1.4.1.3043.7.55 must be unique"},
  };
  for (const auto& c : cases) {
    Configuration conf = validDefaults();
    c.change(conf);
    auto r = validateConf(conf);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
  EXPECT_TRUE(checkOIDUniques({"1.2", "", "", "1.3"}));
  EXPECT_EQ(checkOIDUniques({"1.2", "1.3", "1.2"}).error().text(), "Invalid OID 1.2 must be unique");
}

TEST(Configuration, CAFile) {
  TempDir files;
  const std::string pem = files.write("ca.pem", "# our CA\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string trusted = files.write("trusted.pem", "-----BEGIN TRUSTED CERTIFICATE-----\nMIIB\n");
  const std::string key = files.write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
  const std::string empty = files.write("empty.pem", "");
  const std::string missing = (files.path() / "missing.pem").string();
  const std::string dir = files.path().string();
  struct Case {
    std::string json;
    std::map<std::string, std::string> env;
    std::string want;  // "=" followed by the loaded value, or the error
  } cases[] = {
      {kMinimal, {}, "="},
      {R"({"ZabbixAPI": {"Secret": "x", "CAFile": "  )" + pem + R"(  "}})", {}, "=" + pem},
      {R"({"zabbixapi": {"secret": "x", "cafile": ")" + trusted + R"("}})", {}, "=" + trusted},
      // Like every text key, it comes from the environment too.
      {kMinimal, {{"TELMIR_ZABBIXAPI_CAFILE", pem}}, "=" + pem},
      {R"({"ZabbixAPI": {"Secret": "x", "CAFile": ")" + missing + R"("}})", {{"TELMIR_ZABBIXAPI_CAFILE", pem}},
       "=" + pem},
      {R"({"ZabbixAPI": {"Secret": "x", "CAFile": ")" + missing + R"("}})", {},
       "Invalid ZabbixAPI.CAFile: cannot read " + missing + ": No such file or directory"},
      {kMinimal, {{"TELMIR_ZABBIXAPI_CAFILE", missing}},
       "Invalid ZabbixAPI.CAFile: cannot read " + missing + ": No such file or directory"},
      {R"({"ZabbixAPI": {"Secret": "x", "CAFile": ")" + dir + R"("}})", {},
       "Invalid ZabbixAPI.CAFile: " + dir + " is not a regular file"},
      {R"({"ZabbixAPI": {"Secret": "x", "CAFile": ")" + key + R"("}})", {},
       "Invalid ZabbixAPI.CAFile: " + key + " holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")"},
      {R"({"ZabbixAPI": {"Secret": "x", "CAFile": ")" + empty + R"("}})", {},
       "Invalid ZabbixAPI.CAFile: " + empty + " holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")"},
      {R"({"ZabbixAPI": {"Secret": "x", "CAFile": 5}})", {}, "ZabbixAPI.CAFile key value 5 is not a string"},
  };
  for (const auto& c : cases) {
    Env e;
    e.file("c.json", c.json);
    e.vars = c.env;
    auto conf = e.load("c.json");
    EXPECT_EQ(conf ? "=" + conf->ZabbixAPI.CAFile : conf.error().text(), c.want) << c.json;
  }

  // A path is no secret: the status page shows it.
  Configuration conf = validDefaults();
  conf.ZabbixAPI.CAFile = "/etc/relvane/<ca>.pem";
  EXPECT_NE(configurationJSON(conf).find(R"("CAFile":"/etc/relvane/\u003cca\u003e.pem"}})"), std::string::npos)
      << configurationJSON(conf);
}

TEST(Configuration, JSONFormEscapesAndSortsMaps) {
  Configuration c = validDefaults();
  c.ConfigFile = "/etc/zabbix/<relvane>&.json";
  c.ZabbixAPI.User = "admin-user";
  c.ZabbixAPI.Secret = "top-secret";
  c.SNMP.OIDGroups = {{"zeta", "1.9"}, {"alpha", "1.1"}};
  c.SNMP.Hostgroups.Groups = {{"b <x>", "2"}, {"a", "1"}};
  c.CacheLifeTime = 1500ms;
  c.ZabbixAPI.PrefetchBatch = 250;
  std::string json = configurationJSON(c);
  EXPECT_NE(json.find(R"("Endpoint":"http://127.0.0.1/zabbix/api_jsonrpc.php","PrefetchBatch":250,"BuildPageSize":2000,"CAFile":""}})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("ConfigFile":"/etc/zabbix/\u003crelvane\u003e\u0026.json")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("OIDGroups":{"alpha":"1.1","zeta":"1.9"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("Groups":{"a":"1","b \u003cx\u003e":"2"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("CacheLifeTime":1500000000)"), std::string::npos) << json;
  EXPECT_EQ(json.find("top-secret"), std::string::npos);
  EXPECT_EQ(json.find("admin-user"), std::string::npos);
  EXPECT_EQ(json.find("Secret"), std::string::npos);
  EXPECT_EQ(json.find("User"), std::string::npos);
}

// An endpoint with HTTP Basic credentials is published without them.
TEST(Configuration, JSONFormLeavesTheEndpointsCredentialsOut) {
  Configuration c = validDefaults();
  c.ZabbixAPI.Endpoint = "https://api-user:p4ss%40word@zbx.example:8443/zabbix/api_jsonrpc.php";
  std::string json = configurationJSON(c);
  EXPECT_NE(json.find(R"("Endpoint":"https://zbx.example:8443/zabbix/api_jsonrpc.php")"), std::string::npos) << json;
  EXPECT_EQ(json.find("p4ss"), std::string::npos) << json;
  EXPECT_EQ(json.find("api-user"), std::string::npos) << json;
}

}  // namespace
}  // namespace relvane
