#include "platform/config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/config/go_text.h"
#include "platform/config/readers.h"

namespace relvane::platform::config {

EnvLookup processEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::filesystem::path workingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : p;
}

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The system's reason in the lower-case form Go prints it.
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}

// Whether a search should take this path. A path that exists but cannot be
// examined (a symlink loop, no permission) is taken too, so that reading it
// reports the real reason instead of "Not Found".
bool candidate(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failf("open {}: {}", path, reason(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return failf("stat {}: {}", path, reason(errno));
  // Devices and pipes could block or never end.
  if (!S_ISREG(st.st_mode)) return failf("read {}: not a regular file", path);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
    return failf("read {}: file is larger than {} MiB", path, kMaxFileSize >> 20);
  }
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == data.size()) {
      // The file grew while being read.
      if (data.size() > kMaxFileSize) return failf("read {}: file is larger than {} MiB", path, kMaxFileSize >> 20);
      data.resize(std::min<std::size_t>(data.size() * 2, kMaxFileSize + 1));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("read {}: {}", path, reason(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// Walks a dotted key through nested objects. Parts may also be spelled
// together as one key with dots ("snmp.baseoid" inside the top level); the
// longest spelling is tried first.
const Tree* find(const Tree& node, const std::vector<std::string>& parts, std::size_t from) {
  if (from == parts.size()) return &node;
  if (!node.is_object()) return nullptr;
  for (std::size_t to = parts.size(); to > from; --to) {
    std::string key = parts[from];
    for (std::size_t k = from + 1; k < to; ++k) key += "." + parts[k];
    auto it = node.find(key);
    if (it == node.end()) continue;
    if (const Tree* r = find(*it, parts, to)) return r;
  }
  return nullptr;
}

std::vector<std::string> lowerParts(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    parts.push_back(toLower(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

void Loader::setDefault(std::string_view key, Tree value) {
  auto norm = normalise(std::move(value));
  defaults_[toLower(key)] = norm ? std::move(*norm) : Tree();
}

void Loader::addConfigPath(std::string_view dir) {
  std::filesystem::path p(dir);
  if (p.is_relative()) p = workDir_ / p;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  for (const auto& existing : paths_) {
    if (existing == s) return;
  }
  paths_.push_back(std::move(s));
}

Result<std::string> Loader::findFile() const {
  if (!exact_.empty()) {
    for (const auto& dir : paths_) {
      std::string p = (std::filesystem::path(dir) / exact_).string();
      if (candidate(p)) return p;
    }
  }
  for (const auto& dir : paths_) {
    std::filesystem::path base = std::filesystem::path(dir) / name_;
    for (auto type : kSupportedTypes) {
      std::string p = base.string() + "." + std::string(type);
      if (candidate(p)) return p;
    }
    if (!type_.empty() && candidate(base.string())) return base.string();
  }
  std::string dirs = "[";
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (i) dirs += " ";
    dirs += paths_[i];
  }
  dirs += "]";
  return failf("Config File {} Not Found in {}", goQuote(name_), goQuote(dirs));
}

Status Loader::readInConfig() {
  auto path = findFile();
  if (!path) return fail(std::move(path.error()));
  std::string type = type_;
  if (type.empty()) type = std::filesystem::path(*path).extension().string().substr(1);
  if (!isSupportedType(type)) return failf("Unsupported Config Type {}", goQuote(type));
  auto text = readFile(*path);
  if (!text) return fail(std::move(text.error()));
  auto tree = parseConfig(*text, type);
  if (!tree) return failf("While parsing config: {}", tree.error().message());
  file_ = std::move(*tree);
  fileUntyped_ = isUntypedType(type);
  used_ = *path;
  return {};
}

std::string Loader::envName(std::string_view key) const { return envNameWith(envPrefix_, key); }

std::string Loader::legacyEnvName(std::string_view key) const {
  return legacyPrefix_.empty() ? std::string() : envNameWith(legacyPrefix_, key);
}

std::string Loader::envNameWith(std::string_view prefix, std::string_view key) const {
  std::string name = upper(key);
  if (!envFrom_.empty()) {
    std::string replaced;
    for (std::size_t i = 0; i < name.size();) {
      if (name.compare(i, envFrom_.size(), envFrom_) == 0) {
        replaced += envTo_;
        i += envFrom_.size();
      } else {
        replaced.push_back(name[i++]);
      }
    }
    name = std::move(replaced);
  }
  if (!prefix.empty()) name = upper(prefix) + "_" + name;
  return name;
}

Value Loader::get(std::string_view key) const {
  if (autoEnv_ && env_) {
    for (std::string name : {envName(key), legacyEnvName(key)}) {
      if (name.empty()) continue;
      if (auto v = env_(name); v && !v->empty()) return {Tree(std::move(*v)), Source::kEnv, true, std::move(name)};
    }
  }
  auto parts = lowerParts(key);
  if (const Tree* v = find(file_, parts, 0); v && !v->is_null()) return {*v, Source::kFile, fileUntyped_, {}};
  if (const Tree* v = find(defaults_, parts, 0); v && !v->is_null()) return {*v, Source::kDefault, false, {}};
  return {};
}

}  // namespace relvane::platform::config
