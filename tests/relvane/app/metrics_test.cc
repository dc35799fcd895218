// "/metrics" family for family: after one event of every kind, the families'
// names, help, types, label sets and counts equal the recorded exposition in
// testdata/metrics/families.txt, so a family renamed, retyped, relabelled or
// lost in a change of the code shows here before a dashboard or an alert
// rule notices. Values that change by themselves (process figures, durations
// measured now, the build time) are left out of the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "relvane/app/metrics.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

// Every event the daemon records, at least once.
void recordOneOfEach(Metrics& m) {
  m.zabbixCalls().callDone("trigger.get", zabbix::CallOutcome::kOk, 20ms, 1500);
  m.zabbixCalls().callDone("trigger.get", zabbix::CallOutcome::kTimeout, 10s, 0);
  m.zabbixCalls().callDone("hostgroup.get", zabbix::CallOutcome::kAPIError, 3ms, 80);
  m.zabbixCalls().callDone("event.get", zabbix::CallOutcome::kTransportError, 1ms, 0);
  m.zabbixCalls().relogin();
  m.agentx().requestReceived(agentx::pdu::TypeGet);
  m.agentx().requestReceived(agentx::pdu::TypeGetNext);
  m.agentx().requestReceived(agentx::pdu::TypeGetNext);
  m.agentx().requestReceived(agentx::pdu::TypeGetBulk);
  m.agentx().requestAnswered(agentx::pdu::TypeGet, 50us);
  m.agentx().requestAnswered(agentx::pdu::TypeGetNext, 3ms);
  m.agentx().requestAnswered(agentx::pdu::TypeGetBulk, 7s);
  m.agentx().requestDropped(agentx::ServingRoles::Drop::kResent);
  m.agentx().requestDropped(agentx::ServingRoles::Drop::kQueueFull);
  m.agentx().connectionLost();
  m.agentx().reconnected();
  m.agentx().sessionClosed("reasonTimeouts");
  m.agentx().sessionClosed("answered notOpen");
  m.agentx().sessionReopened();
  m.agentx().connectFailed("connect: refused");
  m.traps().trapRequest(200);
  m.traps().trapRequest(401);
  m.traps().notificationPrepared(true);
  m.traps().notificationPrepared(false);
  m.traps().notificationSent();
  m.traps().notificationFailed(NotifyFailure::kRefused);
  m.traps().notificationFailed(NotifyFailure::kQueueFull);
  m.traps().notificationQueued();
  m.traps().notificationsDropped(3);
  (void)m.timeRebuild(RebuildKind::kBase, [] { return Status{}; });
  (void)m.timeRebuild(RebuildKind::kProblem, [] { return Status(fail(Error("down"))); });
}

ScrapeFigures someFigures() {
  ScrapeFigures f;
  f.queryCacheHits = 7;
  f.queryCacheMisses = 2;
  f.queryCacheEntries = 5;
  f.transactionCacheHits = 4;
  f.transactionCacheMisses = 1;
  f.transactionCacheEntries = 3;
  f.mappingTableEntries = 12;
  f.mappingTableBuildTime = 1'700'000'000;
  f.hostgroupTableEntries = 2;
  f.subtrees = 5;
  f.registeredSubtrees = 4;
  f.startTime = std::chrono::system_clock::time_point(1'699'999'000s);
  return f;
}

bool variable(const std::string& name) {
  return name.starts_with("process_") && name != "process_start_time_seconds";
}

// The exposition as comparable lines: per family (by name) its HELP and TYPE
// lines, then its samples sorted, with the values that move by themselves
// replaced by "*".
std::string shape(const std::string& exposition) {
  struct Family {
    std::string help, type;
    std::vector<std::string> samples;
  };
  std::map<std::string, Family> families;
  std::istringstream in(exposition);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      current = line.substr(7, line.find(' ', 7) - 7);
      (line[2] == 'H' ? families[current].help : families[current].type) = line;
      continue;
    }
    std::string series = line.substr(0, line.rfind(' '));
    std::string value = line.substr(line.rfind(' ') + 1);
    if (variable(current) || current == "relvane_threads" || current == "relvane_rebuild_last_duration_seconds")
      value = "*";
    if (current == "relvane_build_info") {
      auto at = series.find("build_time=\"");
      if (at != std::string::npos) series.replace(at + 12, series.find('"', at + 12) - at - 12, "*");
    }
    families[current].samples.push_back(series + " " + value);
  }
  std::string out;
  for (auto& [name, f] : families) {
    std::sort(f.samples.begin(), f.samples.end());
    out += f.help + "\n" + f.type + "\n";
    for (const auto& l : f.samples) out += l + "\n";
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MetricsExposition, FamilyForFamilyAsRecorded) {
  Metrics m;
  recordOneOfEach(m);
  const std::string got = shape(m.render(someFigures()));
  const std::string path = std::string(RELVANE_SOURCE_DIR) + "/tests/relvane/testdata/metrics/families.txt";
  // RELVANE_RECORD_METRICS=1 writes the shape anew, for a change meant to
  // alter the families (then the diff is reviewed like any other).
  if (std::getenv("RELVANE_RECORD_METRICS")) std::ofstream(path) << got;
  const std::string want = readFile(path);
  ASSERT_FALSE(want.empty()) << path;
  EXPECT_EQ(got, want) << "the exposition's families changed; the new shape:\n" << got;
}

// Before any event: the families a dashboard reads from the first scrape on
// are there with zero, so a rate() never starts from a missing series.
TEST(MetricsExposition, KnownSeriesStartAtZero) {
  Metrics m;
  const std::string text = m.render({});
  for (const char* series :
       {"relvane_zabbix_api_requests_total{method=\"trigger.get\",outcome=\"timeout\"} 0",
        "relvane_zabbix_api_request_duration_seconds_count{method=\"user.login\"} 0",
        "relvane_agentx_requests_total{type=\"getnext\"} 0", "relvane_agentx_dropped_requests_total{reason=\"resent\"} 0",
        "relvane_trap_requests_total{code=\"503\"} 0", "relvane_notifications_prepared_total{kind=\"oidsuffix\"} 0",
        "relvane_notifications_failed_total{cause=\"queue_full\"} 0", "relvane_rebuild_failures_total{kind=\"problem\"} 0",
        "relvane_notifications_sent_total 0", "relvane_agentx_reconnects_total 0"})
    EXPECT_NE(text.find(series), std::string::npos) << series << "\n" << text;
  // A family with nothing to say yet (no session was closed) is absent, not empty.
  EXPECT_EQ(text.find("relvane_agentx_sessions_closed_total"), std::string::npos) << text;
}

}  // namespace
}  // namespace relvane
