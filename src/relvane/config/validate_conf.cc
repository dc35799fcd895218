#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/config/getters.h"
#include "relvane/config/configuration.h"
#include "relvane/config/keys.h"

namespace relvane {

namespace {

// The PEM headers OpenSSL takes a CA certificate from.
bool holdsPEMCertificate(std::string_view text) {
  return text.find("-----BEGIN CERTIFICATE-----") != text.npos ||
         text.find("-----BEGIN TRUSTED CERTIFICATE-----") != text.npos;
}

// The file's bytes, up to a bound no token comes near.
Result<std::string> readSmallFile(const std::string& key, const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return failf("Invalid {}: cannot read {}: {}", key, path, std::strerror(errno));
  struct stat st {};
  if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failf("Invalid {}: {} is not a regular file", key, path);
  }
  constexpr std::size_t kMax = 16 * 1024;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) {
    text.append(buf, n);
    if (text.size() > kMax) return failf("Invalid {}: {} is larger than {} bytes", key, path, kMax);
  }
  if (std::ferror(f.get())) return failf("Invalid {}: cannot read {}: {}", key, path, std::strerror(errno));
  return text;
}

}  // namespace

Status loadTokenFile(Configuration& conf) {
  if (conf.HTTP.TokenFile.empty()) return {};
  if (!conf.HTTP.Token.empty()) {
    return failf("HTTP.Token and HTTP.TokenFile are both set: keep one (HTTP.TokenFile keeps the token out of the "
                 "configuration)");
  }
  auto text = readSmallFile("HTTP.TokenFile", conf.HTTP.TokenFile);
  if (!text) return fail(std::move(text.error()));
  std::string token = platform::config::trimSpace(*text);
  if (token.empty()) return failf("Invalid HTTP.TokenFile: {} holds no token", conf.HTTP.TokenFile);
  // The token itself is never shown.
  if (!isHeaderWord(token)) {
    return failf("Invalid HTTP.TokenFile: the token in {} has blanks or control characters inside", conf.HTTP.TokenFile);
  }
  conf.HTTP.Token = std::move(token);
  return {};
}

Status checkCAFile(const std::string& path) {
  // Opened first so that a missing or forbidden file reads as the system says.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return failf("Invalid ZabbixAPI.CAFile: cannot read {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failf("Invalid ZabbixAPI.CAFile: {} is not a regular file", path);
  }
  std::string text;
  char buf[8192];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) text.append(buf, n);
  if (std::ferror(f.get())) return failf("Invalid ZabbixAPI.CAFile: cannot read {}: {}", path, std::strerror(errno));
  if (!holdsPEMCertificate(text)) {
    return failf("Invalid ZabbixAPI.CAFile: {} holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")", path);
  }
  return {};
}

Status validateCountAck(const std::string& status) {
  static constexpr const char* kAccepted[] = {"all", "acknowledged", "unacknowledged", "lastunacknowledged"};
  for (const char* a : kAccepted) {
    if (status == a) return {};
  }
  return failf("invalid value, accepted: {}, {}, {}, {}", kAccepted[0], kAccepted[1], kAccepted[2], kAccepted[3]);
}

Status checkOIDUniques(const std::vector<std::string>& oids) {
  for (std::size_t i = 0; i < oids.size(); ++i) {
    if (oids[i].empty()) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (oids[j] == oids[i]) return failf("Invalid OID {} must be unique", oids[i]);
    }
  }
  return {};
}

Status validateConf(const Configuration& conf) {
  const Snmp& s = conf.SNMP;
  bool uniquesChecked = false;
  for (const ConfigKey* k : keysInCheckingOrder()) {
    if (!uniquesChecked && k->checkRank > kUniqueOIDsRank) {
      uniquesChecked = true;
      if (auto ok = checkOIDUniques({s.BaseOID, s.ProblemBaseOID, s.ProblemTrapOID, s.StatusBaseOID}); !ok) return ok;
    }
    if (auto ok = k->check(conf); !ok) return ok;
  }
  if (!uniquesChecked) {
    if (auto ok = checkOIDUniques({s.BaseOID, s.ProblemBaseOID, s.ProblemTrapOID, s.StatusBaseOID}); !ok) return ok;
  }
  if (!conf.HTTP.AllowFrom.empty() && conf.HTTP.Net == "unix") {
    return failf("Invalid HTTP.AllowFrom: a unix socket has no peer address to check; its file permissions decide "
                 "who connects (use HTTP.Token if it needs more)");
  }
  return {};
}

}  // namespace relvane
