// The configuration loader: finds one file in a list of directories, reads it
// into a tree by its type, and answers dotted-key lookups from, in order of
// priority, the environment (prefix + key in capitals with "." replaced, or
// the same under an older prefix), the file, and per-key defaults. Keys
// match without regard to letter case.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/tree.h"

namespace relvane::platform::config {

// Files larger than this are refused rather than read. A configuration is a
// few kilobytes; 1 MiB holds tens of thousands of host groups. (YAML costs
// about 150-250 MB and 2-3 s of parsing per MiB in the library we use, so
// a larger bound would let one bad file take the machine down.)
inline constexpr std::uintmax_t kMaxFileSize = 1u << 20;

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup processEnv();

// The process's working directory, or "" when it cannot be determined.
std::filesystem::path workingDir();

enum class Source { kNone, kEnv, kFile, kDefault };

// One looked-up value. A value from the environment is always text; it and
// text read from a file type that carries no kinds are marked
// `untypedText`, so a getter may read "true" or "42" from them.
struct Value {
  Tree tree;  // null when the key has no value
  Source source = Source::kNone;
  bool untypedText = false;
  std::string variable;  // the environment variable it came from, if any

  bool missing() const { return source == Source::kNone; }
};

class Loader {
 public:
  // The directory relative search paths are resolved against (default: the
  // process's working directory at construction).
  void setWorkingDir(std::filesystem::path dir) { workDir_ = std::move(dir); }
  void setEnvLookup(EnvLookup env) { env_ = std::move(env); }

  void setDefault(std::string_view key, Tree value);
  // Adds a search directory, made absolute and cleaned.
  void addConfigPath(std::string_view dir);
  void setConfigName(std::string name) { name_ = std::move(name); }
  // A file name (with its extension) looked for as it is in every search
  // directory before the name is tried with each supported type: a file
  // that exists under the name asked for is the one read.
  void setExactName(std::string fileName) { exact_ = std::move(fileName); }
  void setConfigType(std::string type) { type_ = std::move(type); }
  void setEnvPrefix(std::string prefix) { envPrefix_ = std::move(prefix); }
  // A prefix still read, after the first, for installations that use it.
  void setLegacyEnvPrefix(std::string prefix) { legacyPrefix_ = std::move(prefix); }
  void setEnvKeyReplacer(std::string from, std::string to) {
    envFrom_ = std::move(from);
    envTo_ = std::move(to);
  }
  void automaticEnv() { autoEnv_ = true; }

  // Finds and reads the file: the exact name first when one is set, then in
  // each directory the name with each supported type. Errors:
  //   Config File "<name>" Not Found in "[dir1 dir2]"
  //   Unsupported Config Type "<type>"
  //   While parsing config: <reader's message>
  //   open <path>: <system reason> (and other read failures)
  Status readInConfig();

  // The absolute path of the file read ("" before readInConfig).
  const std::string& configFileUsed() const { return used_; }
  const std::vector<std::string>& searchPaths() const { return paths_; }

  // The environment variable that would override the key, and its older
  // form ("" without a legacy prefix).
  std::string envName(std::string_view key) const;
  std::string legacyEnvName(std::string_view key) const;

  Value get(std::string_view key) const;

 private:
  Result<std::string> findFile() const;
  std::string envNameWith(std::string_view prefix, std::string_view key) const;

  std::filesystem::path workDir_ = workingDir();
  EnvLookup env_ = processEnv();
  Tree defaults_ = Tree::object();
  Tree file_ = Tree::object();
  bool fileUntyped_ = false;
  std::vector<std::string> paths_;
  std::string name_ = "config";
  std::string exact_;
  std::string type_;
  std::string envPrefix_;
  std::string legacyPrefix_;
  std::string envFrom_, envTo_;
  bool autoEnv_ = false;
  std::string used_;
};

}  // namespace relvane::platform::config
