#include "relvane/config/env_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/config/loader.h"
#include "relvane/config/configuration.h"

namespace relvane {

namespace cfg = platform::config;

namespace {

const std::string kReadPrefix = std::string(kEnvPrefix) + "_";
constexpr std::string_view kOwnPrefix = "RELVANE_";

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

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

std::vector<std::string> misprefixedVariables(const std::vector<std::string>& environment,
                                              const std::vector<std::string>& read) {
  std::set<std::string> known;
  for (const auto& r : read) {
    std::string u = upper(r);
    if (u.starts_with(kReadPrefix)) known.insert(u.substr(kReadPrefix.size()));
  }
  std::set<std::string> found;
  for (const auto& name : environment) {
    std::string u = upper(name);
    if (u.starts_with(kOwnPrefix) && known.contains(u.substr(kOwnPrefix.size()))) found.insert(name);
  }
  return {found.begin(), found.end()};
}

std::string misprefixWarning(const std::vector<std::string>& misprefixed) {
  if (misprefixed.empty()) return {};
  std::string first = upper(misprefixed.front());
  return fmt::format("Ignoring {}: environment overrides begin with {}, as in {}{}", fmt::join(misprefixed, ", "),
                     kReadPrefix, kReadPrefix, first.substr(kOwnPrefix.size()));
}

}  // namespace relvane
