// The table of configuration keys: what every row must hold for the
// loading, the defaults and the JSON form that walk it.
#include "relvane/config/keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/config/tree.h"
#include "relvane/config/env_names.h"
#include "support/temp_dir.h"

namespace relvane {
namespace {

namespace cfg = platform::config;
using relvane::testing::TempDir;

// "SNMP", "SNMP.Hostgroups" for "SNMP.Hostgroups.Groups".
std::set<std::string> sectionsOf(std::string_view name) {
  std::set<std::string> out;
  for (auto dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    out.emplace(name.substr(0, dot));
  }
  return out;
}

// Keys match without regard to letter case, so two rows may not differ by it
// alone: the later one would read the earlier one's value.
TEST(ConfigKeys, NamesAreUniqueInAnyCase) {
  std::set<std::string> seen;
  for (const ConfigKey& k : configurationKeys()) {
    EXPECT_TRUE(seen.insert(cfg::toLower(k.name)).second) << k.name;
    EXPECT_TRUE(cfg::splitDotted(k.name)) << k.name;
  }
}

// The JSON form opens a section once: a key placed away from its section's
// others would open it a second time, a duplicate member.
TEST(ConfigKeys, ASectionsKeysStandSideBySide) {
  std::set<std::string> open, left;
  for (const ConfigKey& k : configurationKeys()) {
    std::set<std::string> now = sectionsOf(k.name);
    for (const auto& s : open) {
      if (!now.contains(s)) left.insert(s);
    }
    for (const auto& s : now) EXPECT_FALSE(left.contains(s)) << k.name << " stands apart from the other keys of " << s;
    open = std::move(now);
  }
}

// A key without a default must be set in every configuration; only the
// password is.
TEST(ConfigKeys, OnlyTheSecretHasNoDefault) {
  for (const ConfigKey& k : configurationKeys()) {
    if (!k.read) continue;
    EXPECT_EQ(k.defaultValue.is_null(), k.name == "ZabbixAPI.Secret") << k.name;
  }
  EXPECT_EQ(configKeys().size() + 1, configurationKeys().size());  // ConfigFile is set by the loader
}

// The record a JSON file gives, read without the validation.
Result<Configuration> read(const cfg::Tree& file) {
  TempDir dir;
  dir.write("c.json", file.dump());
  cfg::Loader loader;
  loader.setWorkingDir(dir.path());
  loader.setEnvLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  loader.setConfigName("c");
  loader.addConfigPath(".");
  if (auto ok = loader.readInConfig(); !ok) return fail(std::move(ok.error()));
  setConfigDefaults(loader);
  return setConfigFields(loader);
}

std::map<std::string, std::string> values(const Configuration& c) {
  std::map<std::string, std::string> out;
  for (const ConfigKey& k : configurationKeys()) {
    platform::JSONWriter w;
    k.write(w, c, KeyForm::kWhole);
    out[std::string(k.name)] = w.str();
  }
  return out;
}

// A record made in code (Configuration{}) starts each member at zero or at
// its key's default, never at a default the table no longer gives.
TEST(ConfigKeys, TheRecordsInitialValuesAreZeroOrTheDefault) {
  cfg::Tree file = cfg::Tree::object();
  cfg::setPath(file, *cfg::splitDotted("ZabbixAPI.Secret"), "");
  auto loaded = read(file);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const auto defaults = values(*loaded);
  const std::set<std::string> zero = {"false", "\"\"", "0", "[]", "{}"};
  for (const auto& [name, v] : values(Configuration{})) {
    EXPECT_TRUE(zero.contains(v) || v == defaults.at(name)) << name << " starts at " << v << ", its default is "
                                                            << defaults.at(name);
  }
}

// Each key set in a file reaches its own member and no other: a row bound
// to a neighbour's member is caught here.
TEST(ConfigKeys, EachKeyFillsItsOwnMember) {
  auto path = [](std::string_view name) { return *cfg::splitDotted(name); };
  cfg::Tree base = cfg::Tree::object();
  cfg::setPath(base, path("ZabbixAPI.Secret"), "pw");
  auto plain = read(base);
  ASSERT_TRUE(plain) << plain.error().text();
  const auto before = values(*plain);
  for (const ConfigKey& k : configurationKeys()) {
    if (!k.read) continue;
    cfg::Tree changed;
    const cfg::Tree& d = k.defaultValue;
    if (d.is_boolean()) {
      changed = !d.get<bool>();
    } else if (d.is_number()) {
      changed = d.get<std::int64_t>() + 7;
    } else if (d.is_array()) {
      // A list of texts, or of objects with "name" and one more member.
      bool pairs = before.at(std::string(k.name)).starts_with("{");
      changed = pairs ? cfg::Tree::array({{{"name", "n"}, {"baseoid", "1.9"}, {"oidsuffix", "9"}}})
                      : cfg::Tree::array({"192.0.2.9"});
    } else {
      changed = "changed";
    }
    cfg::Tree file = base;
    cfg::setPath(file, path(k.name), changed);
    auto conf = read(file);
    ASSERT_TRUE(conf) << k.name << ": " << conf.error().text();
    for (const auto& [name, v] : values(*conf)) {
      if (name == k.name) {
        EXPECT_NE(v, before.at(name)) << name << " does not reach its member";
      } else {
        EXPECT_EQ(v, before.at(name)) << "setting " << k.name << " changed " << name;
      }
    }
  }
}

}  // namespace
}  // namespace relvane
