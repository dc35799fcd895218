#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agentx/value/oid.h"
#include "platform/address_set.h"
#include "platform/decimal.h"
#include "platform/config/getters.h"
#include "relvane/config/configuration.h"

namespace relvane {

namespace {

bool validOID(const std::string& text) { return agentx::ParseOID(text).has_value(); }

// An optional sign and one or more digits, within the signed 64-bit range.
bool validSuffix(std::string_view s) { return platform::parseSignedDecimal(s).has_value(); }

// The PEM headers OpenSSL takes a CA certificate from.
bool holdsPEMCertificate(std::string_view text) {
  return text.find("-----BEGIN CERTIFICATE-----") != text.npos ||
         text.find("-----BEGIN TRUSTED CERTIFICATE-----") != text.npos;
}

// A token travels in an HTTP header as one word: visible ASCII only.
bool headerWord(std::string_view token) {
  for (unsigned char ch : token) {
    if (ch <= 0x20 || ch >= 0x7f) return false;
  }
  return true;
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
  if (!headerWord(token)) {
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
  if (!s.ProblemBaseOID.empty() && !validOID(s.ProblemBaseOID)) return failf("Invalid ProblemOID: {}", s.ProblemBaseOID);
  if (!s.ProblemTrapOID.empty() && !validOID(s.ProblemTrapOID)) {
    return failf("Invalid ProblemTrapOID: {}", s.ProblemTrapOID);
  }
  if (!s.ClearTrapOID.empty() && !validOID(s.ClearTrapOID)) return failf("Invalid ClearTrapOID: {}", s.ClearTrapOID);
  if (s.ProblemTagFilter.size() > 255) return failf("Invalid ProblemTagFilter: {}", s.ProblemTagFilter);
  if (s.TrapTimer < 0) return failf("Invalid TrapTimer: {}", s.TrapTimer);
  if (s.NotificationLogSize < 0 || s.NotificationLogSize > kMaxNotificationLogSize) {
    return failf("Invalid NotificationLogSize: {} (0 to {})", s.NotificationLogSize, kMaxNotificationLogSize);
  }
  if (s.HeartbeatInterval.count() < 0) {
    return failf("Invalid HeartbeatInterval: {}",
                 std::chrono::duration_cast<std::chrono::seconds>(s.HeartbeatInterval).count());
  }
  if (!validOID(s.StatusBaseOID)) return failf("Invalid StatusBaseOID: {}", s.StatusBaseOID);
  if (conf.StateDirectory.empty()) return failf("Invalid StateDirectory: empty");
  if (!validOID(s.BaseOID)) return failf("Invalid BaseOID: {}", s.BaseOID);
  for (const auto& [name, oid] : s.OIDGroups) {
    if (!validOID(oid)) return failf("Invalid OID for group {}: {}", name, oid);
  }
  for (const auto& [name, suffix] : s.Hostgroups.Groups) {
    if (!validSuffix(suffix)) return failf("Invalid OIDSuffix for group {}: {}", name, suffix);
  }
  if (auto ok = validateCountAck(s.Hostgroups.CountAcknowledgeStatus); !ok) {
    return failf("Invalid CountAcknowledgeStatus: {}", ok.error().text());
  }
  if (auto ok = checkOIDUniques({s.BaseOID, s.ProblemBaseOID, s.ProblemTrapOID, s.StatusBaseOID}); !ok) return ok;
  for (unsigned char ch : conf.ZabbixAPI.Token) {
    // It travels in an HTTP header; the token itself is never shown.
    if (ch <= 0x20 || ch == 0x7f) return failf("Invalid Token: spaces and control characters are not allowed");
  }
  if (!headerWord(conf.HTTP.Token)) {
    return failf("Invalid HTTP.Token: spaces and control characters are not allowed");
  }
  if (auto set = platform::AddressSet::parse(conf.HTTP.AllowFrom); !set) {
    return failf("Invalid HTTP.AllowFrom: {}", set.error().text());
  }
  if (!conf.HTTP.AllowFrom.empty() && conf.HTTP.Net == "unix") {
    return failf("Invalid HTTP.AllowFrom: a unix socket has no peer address to check; its file permissions decide "
                 "who connects (use HTTP.Token if it needs more)");
  }
  if (conf.AgentX.AnswerDeadline.count() < 0) {
    return failf("Invalid AnswerDeadline: {} (0 or more seconds)",
                 std::chrono::duration_cast<std::chrono::seconds>(conf.AgentX.AnswerDeadline).count());
  }
  if (conf.ZabbixAPI.PrefetchBatch < 0 || conf.ZabbixAPI.PrefetchBatch > kMaxPrefetchBatch) {
    return failf("Invalid PrefetchBatch: {} (0 to {})", conf.ZabbixAPI.PrefetchBatch, kMaxPrefetchBatch);
  }
  if (conf.ZabbixAPI.BuildPageSize < 0 || conf.ZabbixAPI.BuildPageSize > kMaxBuildPageSize) {
    return failf("Invalid BuildPageSize: {} (0 to {})", conf.ZabbixAPI.BuildPageSize, kMaxBuildPageSize);
  }
  if (!conf.ZabbixAPI.CAFile.empty()) {
    if (auto ok = checkCAFile(conf.ZabbixAPI.CAFile); !ok) return ok;
  }
  return {};
}

}  // namespace relvane
