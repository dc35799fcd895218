#include "relvane/config/configuration.h"

#include <fmt/format.h>

#include "relvane/config/env_names.h"
#include "relvane/config/keys.h"

namespace relvane {

namespace cfg = platform::config;

std::vector<std::string> configKeys() {
  std::vector<std::string> keys;
  for (const ConfigKey& k : configurationKeys()) {
    if (k.read) keys.emplace_back(k.name);
  }
  return keys;
}

void setConfigDefaults(cfg::Loader& loader) {
  // Nested by section as the keys are, and installed section by section.
  cfg::Tree defaults = cfg::Tree::object();
  for (const ConfigKey& k : configurationKeys()) {
    if (!k.read || k.defaultValue.is_null()) continue;
    auto path = cfg::splitDotted(k.name);
    cfg::setPath(defaults, *path, k.defaultValue);
  }
  for (auto it = defaults.begin(); it != defaults.end(); ++it) loader.setDefault(it.key(), it.value());
  loader.setEnvPrefix(std::string(kEnvPrefix));
  loader.setLegacyEnvPrefix(std::string(kLegacyEnvPrefix));
  loader.setEnvKeyReplacer(".", "_");
  loader.automaticEnv();
}

Result<Configuration> setConfigFields(const cfg::Loader& loader) {
  Configuration c;
  for (const ConfigKey* k : keysInReadingOrder()) {
    if (!k->load) continue;
    if (auto ok = k->load(loader, c); !ok) return fail(std::move(ok.error()));
  }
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
