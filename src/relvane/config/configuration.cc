#include "relvane/config/configuration.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/config/getters.h"
#include "platform/config/go_text.h"
#include "platform/decimal.h"
#include "relvane/config/env_names.h"

namespace relvane {

namespace cfg = platform::config;

namespace {

// The defaults, nested by section as the keys are.
cfg::Tree defaultTree() {
  return cfg::Tree{
      {"InternalStatus", {{"Enabled", true}, {"ShowConf", true}, {"Endpoint", "/debug/vars"}}},
      {"MappingTable", {{"AllowManualRebuild", true}, {"RebuildInterval", 3600}, {"ProblemTriggerInterval", 5}}},
      {"HTTP",
       {{"Net", "tcp4"}, {"Listen", "127.0.0.1:3000"}, {"AllowFrom", cfg::Tree::array()}, {"Token", ""},
        {"TokenFile", ""}}},
      {"AgentX", {{"Address", "/var/agentx/master"}, {"Net", "unix"}, {"Timeout", 15}, {"ReconnectInterval", 1},
                  {"AnswerDeadline", 4}}},
      {"ZabbixAPI",
       {{"Endpoint", "http://127.0.0.1/zabbix/api_jsonrpc.php"},
        {"User", "Admin"},
        {"Token", ""},
        {"Timeout", 10},
        {"PrefetchBatch", 100},
        {"BuildPageSize", 2000},
        {"CAFile", ""}}},
      {"CacheLifeTime", 5},
      {"StateDirectory", kDefaultStateDirectory},
      {"SNMP",
       {{"ProblemTrapsEnabled", false},
        {"ProblemHideAck", false},
        {"OIDSuffixTrapsEnabled", false},
        {"ProblemBaseOID", ""},
        {"ProblemTagFilter", ""},
        {"BaseOID", "1.3.6.1.4.1.3043.7.55"},
        {"TrapOID", "1.3.6.1.4.1.3043.0"},
        {"ProblemTrapOID", "1.3.6.1.4.1.3049.7.55"},
        {"ClearTrapOID", ""},
        {"ProblemMinSeverity", 0},
        {"TrapTimer", 0},
        {"NotificationLogSize", 1000},
        {"HeartbeatInterval", 0},
        {"StatusBaseOID", "1.3.6.1.4.1.3043.8.4"},
        {"OIDGroups", cfg::Tree::array()},
        {"Hostgroups",
         {{"CountUnknown", false},
          {"BaseOID", "1.3.6.1.4.1.3046.7.55"},
          {"CountAcknowledgeStatus", "all"},
          {"Groups", cfg::Tree::array()}}}}},
  };
}

// Whole seconds as a duration; counts past the range of the nanosecond
// clock (about 292 years) are refused rather than wrapped.
Result<Duration> seconds(const cfg::Loader& loader, std::string_view key) {
  auto n = cfg::getInt(&loader, key);
  if (!n) return fail(std::move(n.error()));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (*n > kMax || *n < -kMax) {
    return failf("{} key value {} is too large for a duration in seconds", key, *n);
  }
  return std::chrono::seconds(*n);
}

// An object with only decimal keys, as the untyped formats spell a list
// ("SNMP.OIDGroups.1.Name = ..."), read as the list in the order of the keys.
std::optional<cfg::Tree> indexedList(const cfg::Tree& obj) {
  std::vector<std::pair<std::uint64_t, const cfg::Tree*>> items;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.empty() || k.size() > 18) return std::nullopt;
    auto n = platform::parseUnsignedDecimal64(k);
    if (!n) return std::nullopt;
    items.emplace_back(*n, &*it);
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  cfg::Tree list = cfg::Tree::array();
  for (const auto& [n, v] : items) list.push_back(*v);
  return list;
}

// Why a member of a list entry cannot be used, if it cannot.
std::optional<Error> memberError(std::string_view key, std::size_t n, const cfg::Tree& entry, std::string_view member) {
  auto it = entry.find(std::string(member));
  if (it == entry.end() || it->is_null()) return errorf("{} entry {}: member \"{}\" is missing", key, n, member);
  if (!it->is_string()) {
    return errorf("{} entry {}: member \"{}\" is {}, not text; write it in quotes", key, n, member,
                  cfg::plainText(*it));
  }
  return std::nullopt;
}

// A list key: objects with the text members "name" and `member`, into a map
// from name to member (both trimmed; a later entry wins).
Result<std::map<std::string, std::string>> listKey(const cfg::Loader& loader, std::string_view key,
                                                   std::string_view member) {
  std::map<std::string, std::string> out;
  cfg::Value v = loader.get(key);
  if (v.missing()) return out;
  cfg::Tree list = v.tree;
  if (v.untypedText && list.is_object()) {
    if (auto l = indexedList(list)) list = std::move(*l);
  }
  if (!list.is_array()) {
    return failf("{} must be a list of objects with the text members \"name\" and \"{}\"", key, member);
  }
  std::size_t n = 0;
  for (const auto& entry : list) {
    ++n;
    if (!entry.is_object()) return failf("{} entry {} is not an object with \"name\" and \"{}\"", key, n, member);
    auto name = entry.find("name");
    if (auto bad = memberError(key, n, entry, "name")) return fail(std::move(*bad));
    auto value = entry.find(std::string(member));
    if (auto bad = memberError(key, n, entry, member)) return fail(std::move(*bad));
    out[cfg::trimSpace(name->get_ref<const std::string&>())] = cfg::trimSpace(value->get_ref<const std::string&>());
  }
  return out;
}

// A list of texts: a list in the typed formats, or one text of entries
// separated by commas or blanks (the environment and the untyped formats).
Result<std::vector<std::string>> textListKey(const cfg::Loader& loader, std::string_view key) {
  std::vector<std::string> out;
  cfg::Value v = loader.get(key);
  if (v.missing() || v.tree.is_null()) return out;
  cfg::Tree list = v.tree;
  if (v.untypedText && list.is_object()) {
    if (auto l = indexedList(list)) list = std::move(*l);
  }
  if (list.is_string()) {
    const std::string& text = list.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t end = text.find_first_of(", \t\r\n", i);
      if (end == std::string::npos) end = text.size();
      if (end > i) out.push_back(text.substr(i, end - i));
      i = end + 1;
    }
    return out;
  }
  if (!list.is_array()) return failf("{} must be a list of texts, or one text of entries separated by commas", key);
  std::size_t n = 0;
  for (const auto& entry : list) {
    ++n;
    if (!entry.is_string()) {
      return failf("{} entry {} is {}, not text; write it in quotes", key, n, cfg::plainText(entry));
    }
    std::string e = cfg::trimSpace(entry.get_ref<const std::string&>());
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

namespace {

void collectKeys(const cfg::Tree& tree, const std::string& prefix, std::vector<std::string>& keys) {
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object()) {
      collectKeys(*it, key, keys);
    } else {
      keys.push_back(std::move(key));
    }
  }
}

}  // namespace

std::vector<std::string> configKeys() {
  std::vector<std::string> keys;
  collectKeys(defaultTree(), "", keys);
  keys.emplace_back("ZabbixAPI.Secret");  // the one key without a default
  return keys;
}

void setConfigDefaults(cfg::Loader& loader) {
  cfg::Tree defaults = defaultTree();
  for (auto it = defaults.begin(); it != defaults.end(); ++it) loader.setDefault(it.key(), it.value());
  loader.setEnvPrefix(std::string(kEnvPrefix));
  loader.setLegacyEnvPrefix(std::string(kLegacyEnvPrefix));
  loader.setEnvKeyReplacer(".", "_");
  loader.automaticEnv();
}

Result<Configuration> setConfigFields(const cfg::Loader& loader) {
  Configuration c;
  const cfg::Loader* l = &loader;

  const std::pair<const char*, bool*> bools[] = {
      {"InternalStatus.Enabled", &c.InternalStatus.Enabled},
      {"InternalStatus.ShowConf", &c.InternalStatus.ShowConf},
      {"MappingTable.AllowManualRebuild", &c.MappingTable.AllowManualRebuild},
      {"SNMP.ProblemTrapsEnabled", &c.SNMP.ProblemTrapsEnabled},
      {"SNMP.ProblemHideAck", &c.SNMP.ProblemHideAck},
      {"SNMP.OIDSuffixTrapsEnabled", &c.SNMP.OIDSuffixTrapsEnabled},
      {"SNMP.Hostgroups.CountUnknown", &c.SNMP.Hostgroups.CountUnknown},
  };
  for (const auto& [key, field] : bools) {
    auto v = cfg::getBool(l, key);
    if (!v) return fail(std::move(v.error()));
    *field = *v;
  }

  const std::tuple<const char*, std::string*, cfg::TextMode> texts[] = {
      {"InternalStatus.Endpoint", &c.InternalStatus.Endpoint, cfg::TextMode::kTrimmed},
      {"HTTP.Net", &c.HTTP.Net, cfg::TextMode::kTrimmed},
      {"HTTP.Listen", &c.HTTP.Listen, cfg::TextMode::kTrimmed},
      {"HTTP.Token", &c.HTTP.Token, cfg::TextMode::kSecret},
      {"HTTP.TokenFile", &c.HTTP.TokenFile, cfg::TextMode::kTrimmed},
      {"AgentX.Address", &c.AgentX.Address, cfg::TextMode::kTrimmed},
      {"AgentX.Net", &c.AgentX.Net, cfg::TextMode::kTrimmed},
      {"ZabbixAPI.Secret", &c.ZabbixAPI.Secret, cfg::TextMode::kSecret},
      {"ZabbixAPI.Endpoint", &c.ZabbixAPI.Endpoint, cfg::TextMode::kTrimmed},
      {"ZabbixAPI.User", &c.ZabbixAPI.User, cfg::TextMode::kTrimmed},
      {"ZabbixAPI.CAFile", &c.ZabbixAPI.CAFile, cfg::TextMode::kTrimmed},
      {"SNMP.ProblemBaseOID", &c.SNMP.ProblemBaseOID, cfg::TextMode::kTrimmed},
      {"SNMP.ProblemTagFilter", &c.SNMP.ProblemTagFilter, cfg::TextMode::kTrimmed},
      {"SNMP.BaseOID", &c.SNMP.BaseOID, cfg::TextMode::kTrimmed},
      {"SNMP.TrapOID", &c.SNMP.TrapOID, cfg::TextMode::kTrimmed},
      {"SNMP.ProblemTrapOID", &c.SNMP.ProblemTrapOID, cfg::TextMode::kTrimmed},
      {"SNMP.ClearTrapOID", &c.SNMP.ClearTrapOID, cfg::TextMode::kTrimmed},
      {"SNMP.StatusBaseOID", &c.SNMP.StatusBaseOID, cfg::TextMode::kTrimmed},
      {"StateDirectory", &c.StateDirectory, cfg::TextMode::kTrimmed},
      {"SNMP.Hostgroups.BaseOID", &c.SNMP.Hostgroups.BaseOID, cfg::TextMode::kTrimmed},
      {"SNMP.Hostgroups.CountAcknowledgeStatus", &c.SNMP.Hostgroups.CountAcknowledgeStatus, cfg::TextMode::kTrimmed},
  };
  // With an API token the password is not needed and may be left out.
  auto token = cfg::getString(l, "ZabbixAPI.Token", cfg::TextMode::kSecret);
  if (!token) return fail(std::move(token.error()));
  c.ZabbixAPI.Token = std::move(*token);
  for (const auto& [key, field, mode] : texts) {
    if (field == &c.ZabbixAPI.Secret && !c.ZabbixAPI.Token.empty() && loader.get(key).missing()) continue;
    auto v = cfg::getString(l, key, mode);
    if (!v) return fail(std::move(v.error()));
    *field = std::move(*v);
  }

  const std::pair<const char*, Duration*> durations[] = {
      {"MappingTable.RebuildInterval", &c.MappingTable.RebuildInterval},
      {"MappingTable.ProblemTriggerInterval", &c.MappingTable.ProblemTriggerInterval},
      {"CacheLifeTime", &c.CacheLifeTime},
      {"AgentX.Timeout", &c.AgentX.Timeout},
      {"AgentX.ReconnectInterval", &c.AgentX.ReconnectInterval},
      {"AgentX.AnswerDeadline", &c.AgentX.AnswerDeadline},
      {"ZabbixAPI.Timeout", &c.ZabbixAPI.Timeout},
      {"SNMP.HeartbeatInterval", &c.SNMP.HeartbeatInterval},
  };
  for (const auto& [key, field] : durations) {
    auto v = seconds(loader, key);
    if (!v) return fail(std::move(v.error()));
    *field = *v;
  }

  const std::pair<const char*, std::int64_t*> ints[] = {
      {"SNMP.ProblemMinSeverity", &c.SNMP.ProblemMinSeverity},
      {"SNMP.TrapTimer", &c.SNMP.TrapTimer},
      {"SNMP.NotificationLogSize", &c.SNMP.NotificationLogSize},
      {"ZabbixAPI.PrefetchBatch", &c.ZabbixAPI.PrefetchBatch},
      {"ZabbixAPI.BuildPageSize", &c.ZabbixAPI.BuildPageSize},
  };
  for (const auto& [key, field] : ints) {
    auto v = cfg::getInt(l, key);
    if (!v) return fail(std::move(v.error()));
    *field = *v;
  }

  auto allow = textListKey(loader, "HTTP.AllowFrom");
  if (!allow) return fail(std::move(allow.error()));
  c.HTTP.AllowFrom = std::move(*allow);
  // Blanks around a token are a slip of the pen, never part of it.
  c.HTTP.Token = cfg::trimSpace(c.HTTP.Token);

  auto groups = listKey(loader, "SNMP.OIDGroups", "baseoid");
  if (!groups) return fail(std::move(groups.error()));
  c.SNMP.OIDGroups = std::move(*groups);
  auto hostgroups = listKey(loader, "SNMP.Hostgroups.Groups", "oidsuffix");
  if (!hostgroups) return fail(std::move(hostgroups.error()));
  c.SNMP.Hostgroups.Groups = std::move(*hostgroups);
  return c;
}

Result<Configuration> loadConf(const std::string& path, const LoadOptions& options) {
  cfg::Loader loader;
  loader.setWorkingDir(options.workDir);
  loader.setEnvLookup(options.env);

  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = file.rfind('.');
  std::string base = dot == std::string::npos ? file : file.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : file.substr(dot);

  loader.setConfigName(base.empty() ? "config" : base);
  if (dir.empty()) {
    loader.addConfigPath(".");
    loader.addConfigPath(options.systemDir);
  } else {
    loader.addConfigPath(dir);
  }
  if (ext.size() > 1) {
    loader.setConfigType(ext.substr(1));
    // "-c x.toml" beside an x.json reads x.toml.
    if (!base.empty()) loader.setExactName(file);
  }

  if (auto ok = loader.readInConfig(); !ok) return fail(std::move(ok.error()));
  setConfigDefaults(loader);
  auto conf = setConfigFields(loader);
  if (!conf) return conf;
  conf->ConfigFile = loader.configFileUsed();
  if (auto ok = loadTokenFile(*conf); !ok) return fail(std::move(ok.error()));
  if (auto ok = validateConf(*conf); !ok) return fail(std::move(ok.error()));
  return conf;
}

Result<Configuration> loadConf(const std::string& path) {
  return loadConf(path, LoadOptions{cfg::workingDir(), cfg::processEnv()});
}

}  // namespace relvane
