// The pieces every end-to-end test of SNMP serving shares: a private snmpd,
// an in-process fake Zabbix, the daemon binary as a child process, a JSON
// configuration that points the daemon at both, and a parser for the
// numeric output of the net-snmp tools.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "relvane/layout/trigger_fields.h"
#include "support/daemon_harness.h"
#include "support/fake_zabbix.h"
#include "support/snmpd_harness.h"

namespace relvane::e2e {

using relvane::testing::DaemonHarness;
using relvane::testing::ProcessResult;
using relvane::testing::SnmpdHarness;
using relvane::testsupport::FakeHost;
using relvane::testsupport::FakeHostGroup;
using relvane::testsupport::FakeTag;
using relvane::testsupport::FakeTrigger;
using relvane::testsupport::FakeZabbix;
using json = nlohmann::json;

inline constexpr const char* kBase = "1.3.6.1.4.1.3043.7.55";
inline constexpr const char* kGroupBase = "1.3.6.1.4.1.3043.7.56";
inline constexpr const char* kProblemBase = "1.3.6.1.4.1.3043.7.57";
inline constexpr const char* kHostgroupBase = "1.3.6.1.4.1.3046.7.55";
// Objects a walk finds per trigger of a trigger subtree and per problem
// trigger whose event the fake's problem.get does not list (no fields
// 13-16); tests/relvane/layout pins which fields those are.
inline constexpr std::size_t kTriggerObjects = relvane::fieldCount(relvane::kTriggerSubtree);
inline constexpr std::size_t kProblemObjects = relvane::everyObjectFieldCount(relvane::kProblemSubtree);

// One line of snmpget/snmpwalk output: ".1.3.6 = INTEGER: 5".
struct Varbind {
  std::string oid;    // without the leading dot
  std::string type;   // INTEGER, STRING, ...; empty for exceptions
  std::string value;  // STRING values without their quotes; the exception text otherwise
  bool operator==(const Varbind&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Varbind& v) {
  return os << v.oid << " = " << v.type << ": " << v.value;
}

inline std::vector<Varbind> ParseVarbinds(const std::string& out) {
  std::vector<Varbind> vbs;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? out.size() : nl + 1;
    auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      // A continuation of a multi-line string value.
      if (!vbs.empty()) vbs.back().value += "\n" + line;
      continue;
    }
    Varbind v;
    v.oid = line.substr(0, eq);
    if (v.oid.starts_with('.')) v.oid.erase(0, 1);
    std::string rest = line.substr(eq + 3);
    auto colon = rest.find(": ");
    if (colon != std::string::npos && rest.find(' ') == colon + 1 && rest.substr(0, colon).find(' ') == std::string::npos) {
      v.type = rest.substr(0, colon);
      v.value = rest.substr(colon + 2);
    } else {
      v.value = rest;
    }
    if (v.type == "STRING" && v.value.size() >= 2 && v.value.front() == '"' && v.value.back() == '"') {
      v.value = v.value.substr(1, v.value.size() - 2);
    }
    vbs.push_back(std::move(v));
  }
  return vbs;
}

inline constexpr const char* kNoSuchObject = "No Such Object available on this agent at this OID";

inline std::string Join(const std::string& base, int field, const std::string& suffix) {
  return base + "." + std::to_string(field) + "." + suffix;
}

// A trigger with the tags that place it: suffix, and group when not empty.
inline FakeTrigger Tagged(std::string id, std::string suffix, std::string group = "") {
  FakeTrigger t;
  t.triggerid = std::move(id);
  t.description = "Trigger " + t.triggerid;
  t.expression = "last(/host" + t.triggerid + "/item)>0";
  t.tags = {{"OIDSuffix", std::move(suffix)}};
  if (!group.empty()) t.tags.push_back({"OIDGroup", std::move(group)});
  t.hosts = {{"1" + t.triggerid, "host" + t.triggerid}};
  t.lastchange = 1700000000;
  return t;
}

// Every test gets its own snmpd, fake Zabbix and daemon.
class E2EFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SnmpdHarness::Available()) GTEST_SKIP() << "net-snmp tools are not installed";
    zbx_ = std::make_unique<FakeZabbix>();
  }

  // Starts snmpd; call before StartDaemon (some tests change its settings first).
  void StartSnmpd() {
    std::string error;
    ASSERT_TRUE(snmpd_.Start(&error)) << error;
  }

  // A configuration with every subtree, short timeouts and no schedules;
  // tests change what they need.
  json Config() const {
    return json{
        {"AgentX", {{"Net", "unix"}, {"Address", snmpd_.agentxSocket()}, {"Timeout", 5}, {"ReconnectInterval", 1}}},
        {"HTTP", {{"Net", "tcp4"}, {"Listen", daemon_.httpListen()}}},
        {"ZabbixAPI", {{"Endpoint", zbx_->url()}, {"User", "Admin"}, {"Secret", "zabbix"}, {"Timeout", 5}}},
        {"CacheLifeTime", 5},
        {"MappingTable", {{"RebuildInterval", 0}, {"ProblemTriggerInterval", 0}, {"AllowManualRebuild", true}}},
        {"SNMP",
         {{"BaseOID", kBase},
          {"ProblemBaseOID", kProblemBase},
          {"OIDGroups", json::array({{{"name", "net"}, {"baseoid", kGroupBase}}})},
          {"Hostgroups", {{"BaseOID", kHostgroupBase}, {"Groups", json::array()}}}}},
    };
  }

  // Starts the daemon and waits for "Ready".
  void StartDaemon(const json& config) {
    ASSERT_TRUE(daemon_.Start(config.dump(2)));
    ASSERT_TRUE(daemon_.WaitReady()) << daemon_.Log();
  }

  // The objects of a walk. A walk that finds nothing makes the tools ask
  // for the root itself; that answer is left out.
  static std::vector<Varbind> WalkObjects(const std::string& root, const std::string& out) {
    auto vbs = ParseVarbinds(out);
    if (vbs.size() == 1 && vbs[0].oid == root && vbs[0].type.empty()) vbs.clear();
    return vbs;
  }
  std::vector<Varbind> Walk(const std::string& oid, const std::vector<std::string>& options = {}) const {
    auto r = snmpd_.Walk(oid, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return WalkObjects(oid, r.out);
  }
  std::vector<Varbind> BulkWalk(const std::string& oid) const {
    auto r = snmpd_.BulkWalk(oid);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return WalkObjects(oid, r.out);
  }
  std::vector<Varbind> Get(const std::vector<std::string>& oids) const {
    auto r = snmpd_.Get(oids);
    return ParseVarbinds(r.out);
  }

  // Walks until `done` holds for the result, or the deadline passes; returns
  // the last walk.
  template <typename Pred>
  std::vector<Varbind> WalkUntil(const std::string& oid, Pred done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto r = snmpd_.Walk(oid);
      auto vbs = WalkObjects(oid, r.out);
      if (r.exitCode == 0 && done(vbs)) return vbs;
      if (std::chrono::steady_clock::now() >= deadline) return vbs;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  static std::vector<std::string> Oids(const std::vector<Varbind>& vbs) {
    std::vector<std::string> out;
    for (const auto& v : vbs) out.push_back(v.oid);
    return out;
  }

  SnmpdHarness snmpd_;
  std::unique_ptr<FakeZabbix> zbx_;
  DaemonHarness daemon_{RELVANE_BINARY};
};

}  // namespace relvane::e2e
