#include "relvane/config/env_names.h"

#include <fmt/format.h>

#include <set>

#include "platform/config/loader.h"
#include "relvane/config/configuration.h"

namespace relvane {

namespace cfg = platform::config;

namespace {

const std::string kNewPrefix = std::string(kEnvPrefix) + "_";
const std::string kOldPrefix = std::string(kLegacyEnvPrefix) + "_";

}  // namespace

std::vector<std::string> overrideVariables() {
  cfg::Loader loader;
  setConfigDefaults(loader);
  std::vector<std::string> keys = configKeys();
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& k : keys) names.push_back(loader.envName(k));
  return names;
}

std::vector<std::string> legacyVariables(const std::vector<std::string>& environment,
                                         const std::vector<std::string>& read) {
  std::set<std::string> known;
  for (const auto& r : read) {
    if (r.starts_with(kNewPrefix)) known.insert(r.substr(kNewPrefix.size()));
  }
  std::set<std::string> found;
  for (const auto& name : environment) {
    if (name.starts_with(kOldPrefix) && known.contains(name.substr(kOldPrefix.size()))) found.insert(name);
  }
  return {found.begin(), found.end()};
}

std::string legacyWarning(const std::vector<std::string>& legacy) {
  if (legacy.empty()) return {};
  std::vector<std::string> renamed;
  for (const auto& name : legacy) renamed.push_back(kNewPrefix + name.substr(kOldPrefix.size()));
  return fmt::format("Reading {} under the old prefix {}: rename to {} (a {} variable wins where both are set)",
                     fmt::join(legacy, ", "), kOldPrefix, fmt::join(renamed, ", "), kNewPrefix);
}

}  // namespace relvane
