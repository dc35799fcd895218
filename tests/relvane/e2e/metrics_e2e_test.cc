// "/metrics" of the daemon binary against a real snmpd and the fake Zabbix:
// every family is there with its type, and the counters move with the work
// that they count (walks, Zabbix calls and errors, re-logins, traps,
// rebuilds, an snmpd restart).
#include <signal.h>

#include <map>
#include <regex>

#include "e2e_fixture.h"
#include "support/subprocess.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::RunProcess;

struct Scrape {
  int status = 0;
  std::string contentType;
  std::string body;
  // "name{labels}" (labels as printed) -> value
  std::map<std::string, double> samples;
  // "# TYPE" lines: name -> type
  std::map<std::string, std::string> types;

  double value(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? -1 : it->second;
  }
};

Scrape scrape(const std::string& url) {
  Scrape s;
  ProcessResult r = RunProcess({"curl", "-s", "-D", "-", "-m", "10", url});
  if (r.exitCode != 0) return s;
  auto split = r.out.find("\r\n\r\n");
  std::string head = r.out.substr(0, split);
  s.body = split == std::string::npos ? "" : r.out.substr(split + 4);
  std::smatch m;
  if (std::regex_search(head, m, std::regex(R"(HTTP/1\.1 (\d+))"))) s.status = std::stoi(m[1]);
  if (std::regex_search(head, m, std::regex(R"(Content-Type: ([^\r]*))", std::regex::icase))) s.contentType = m[1];
  if (s.status != 200) return s;
  std::istringstream in(s.body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# TYPE ")) {
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      s.types[name] = type;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    s.samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return s;
}

class E2EMetrics : public E2EFixture {
 protected:
  std::string url(const std::string& path = "/metrics") const { return "http://" + daemon_.httpListen() + path; }

  json MetricsConfig() const {
    json c = Config();
    c["InternalStatus"] = {{"Enabled", true}};
    c["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}}});
    c["SNMP"]["OIDSuffixTrapsEnabled"] = true;
    return c;
  }

  // Scrapes until pred holds (counters fed by other threads), or 20 s.
  template <typename Pred>
  Scrape scrapeUntil(Pred pred) const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    Scrape s = scrape(url());
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      s = scrape(url());
    }
    return s;
  }
};

TEST_F(E2EMetrics, ServesEveryFamilyAndTheCountersMove) {
  zbx_->setHostGroups({{"2", "Linux servers"}});
  zbx_->setTriggers({Tagged("1", "1"), Tagged("2", "2"), Tagged("3", "3", "net")});
  StartSnmpd();
  StartDaemon(MetricsConfig());

  Scrape before = scrape(url());
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.contentType, "text/plain; version=0.0.4; charset=utf-8");
  const std::map<std::string, std::string> families = {
      {"relvane_zabbix_api_requests_total", "counter"},
      {"relvane_zabbix_api_request_duration_seconds", "histogram"},
      {"relvane_zabbix_api_relogins_total", "counter"},
      {"relvane_zabbix_api_last_answer_bytes", "gauge"},
      {"relvane_cache_hits_total", "counter"},
      {"relvane_cache_misses_total", "counter"},
      {"relvane_cache_entries", "gauge"},
      {"relvane_agentx_requests_total", "counter"},
      {"relvane_agentx_handler_duration_seconds", "histogram"},
      {"relvane_agentx_dropped_requests_total", "counter"},
      {"relvane_agentx_connection_losses_total", "counter"},
      {"relvane_agentx_reconnects_total", "counter"},
      {"relvane_agentx_subtrees", "gauge"},
      {"relvane_agentx_registered_subtrees", "gauge"},
      {"relvane_trap_requests_total", "counter"},
      {"relvane_notifications_prepared_total", "counter"},
      {"relvane_notifications_sent_total", "counter"},
      {"relvane_notifications_failed_total", "counter"},
      {"relvane_notifications_queued_total", "counter"},
      {"relvane_notifications_dropped_total", "counter"},
      {"relvane_rebuilds_total", "counter"},
      {"relvane_rebuild_failures_total", "counter"},
      {"relvane_rebuild_last_duration_seconds", "gauge"},
      {"relvane_mapping_table_entries", "gauge"},
      {"relvane_mapping_table_build_timestamp_seconds", "gauge"},
      {"relvane_hostgroup_table_entries", "gauge"},
      {"relvane_build_info", "gauge"},
      {"relvane_threads", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_cpu_seconds_total", "counter"},
  };
  for (const auto& [name, type] : families) {
    auto it = before.types.find(name);
    if (it == before.types.end()) {
      ADD_FAILURE() << name << " missing";
      continue;
    }
    EXPECT_EQ(it->second, type) << name;
  }

  // Start-up figures: the tagged triggers are their ids and one page; the
  // problem triggers only their ids, as none is in problem.
  EXPECT_EQ(before.value(R"(relvane_zabbix_api_requests_total{method="trigger.get",outcome="ok"})"), 3);
  EXPECT_EQ(before.value(R"(relvane_zabbix_api_requests_total{method="user.login",outcome="ok"})"), 1);
  EXPECT_EQ(before.value(R"(relvane_zabbix_api_requests_total{method="apiinfo.version",outcome="ok"})"), 1);
  EXPECT_EQ(before.value(R"(relvane_zabbix_api_requests_total{method="hostgroup.get",outcome="ok"})"), 1);
  EXPECT_EQ(before.value(R"(relvane_rebuilds_total{kind="base"})"), 1);
  EXPECT_EQ(before.value(R"(relvane_rebuild_failures_total{kind="base"})"), 0);
  EXPECT_EQ(before.value(R"(relvane_rebuilds_total{kind="problem"})"), 1);
  EXPECT_EQ(before.value("relvane_mapping_table_entries"), 3);
  EXPECT_EQ(before.value("relvane_hostgroup_table_entries"), 1);
  EXPECT_GT(before.value("relvane_mapping_table_build_timestamp_seconds"), 1.7e9);
  // net, default, problem, hostgroups and status.
  EXPECT_EQ(before.value("relvane_agentx_subtrees"), 5);
  EXPECT_EQ(before.value("relvane_agentx_registered_subtrees"), 5);
  EXPECT_GT(before.value("relvane_zabbix_api_last_answer_bytes"), 0);
  EXPECT_GT(before.value("process_resident_memory_bytes"), 0);
  EXPECT_GT(before.value("process_open_fds"), 3);
  EXPECT_GE(before.value("relvane_threads"), 5);
  EXPECT_NEAR(before.value("process_start_time_seconds"),
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 120);
  bool info = false;
  for (const auto& [series, v] : before.samples)
    info = info || (series.starts_with("relvane_build_info{") && series.find("version=\"1.9\"") != std::string::npos &&
                    v == 1);
  EXPECT_TRUE(info) << before.body;

  // A walk: GetNext requests, Zabbix calls, cache misses, then hits.
  auto walk = Walk(kBase);
  ASSERT_EQ(walk.size(), 2 * kTriggerObjects);
  (void)Walk(kBase);
  Scrape after = scrape(url());
  const std::string getnext = R"(relvane_agentx_requests_total{type="getnext"})";
  EXPECT_GE(after.value(getnext), before.value(getnext) + 40);
  EXPECT_GE(after.value(R"(relvane_agentx_handler_duration_seconds_count{type="getnext"})"), 40);
  EXPECT_GT(after.value(R"(relvane_zabbix_api_requests_total{method="trigger.get",outcome="ok"})"),
            before.value(R"(relvane_zabbix_api_requests_total{method="trigger.get",outcome="ok"})"));
  EXPECT_GT(after.value(R"(relvane_zabbix_api_request_duration_seconds_count{method="trigger.get"})"), 1);
  EXPECT_GT(after.value(R"(relvane_cache_misses_total{cache="query"})"), 0);
  EXPECT_GT(after.value(R"(relvane_cache_hits_total{cache="transaction"})") +
                after.value(R"(relvane_cache_hits_total{cache="query"})"),
            0);
  EXPECT_GT(after.value(R"(relvane_cache_entries{cache="query"})"), 0);

  // Zabbix errors by outcome, and a re-login.
  zbx_->failNext("trigger.get", testsupport::FakeFault::Error(-32500, "Application error.", "boom"));
  zbx_->failNext("hostgroup.get", testsupport::FakeFault::Raw(502, "text/html", "<html>bad gateway</html>"));
  daemon_.Signal(SIGUSR2);
  after = scrapeUntil([](const Scrape& s) {
    return s.value(R"(relvane_rebuild_failures_total{kind="base"})") >= 1;
  });
  EXPECT_EQ(after.value(R"(relvane_zabbix_api_requests_total{method="trigger.get",outcome="api_error"})"), 1);
  EXPECT_EQ(after.value(R"(relvane_zabbix_api_requests_total{method="hostgroup.get",outcome="transport_error"})"), 1);
  EXPECT_EQ(after.value(R"(relvane_rebuilds_total{kind="base"})"), 2);
  EXPECT_EQ(after.value(R"(relvane_rebuild_failures_total{kind="base"})"), 1);
  zbx_->endSessions();
  daemon_.Signal(SIGUSR2);
  after = scrapeUntil([](const Scrape& s) { return s.value(R"(relvane_rebuilds_total{kind="base"})") >= 3; });
  EXPECT_EQ(after.value("relvane_zabbix_api_relogins_total"), 1);
  EXPECT_GE(after.value(R"(relvane_zabbix_api_requests_total{method="user.login",outcome="ok"})"), 2);

  // A trap: asked, prepared, sent.
  ProcessResult r = RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url("/trap?triggerid=1")});
  EXPECT_EQ(r.out, "200");
  after = scrapeUntil([](const Scrape& s) { return s.value("relvane_notifications_sent_total") >= 1; });
  EXPECT_EQ(after.value(R"(relvane_trap_requests_total{code="200"})"), 1);
  EXPECT_EQ(after.value(R"(relvane_notifications_prepared_total{kind="oidsuffix"})"), 1);
  EXPECT_EQ(after.value("relvane_notifications_sent_total"), 1);

  // snmpd goes away: the subtrees are no longer registered; back, they are.
  snmpd_.StopSnmpd();
  after = scrapeUntil([](const Scrape& s) { return s.value("relvane_agentx_registered_subtrees") == 0; });
  EXPECT_EQ(after.value("relvane_agentx_registered_subtrees"), 0);
  EXPECT_GE(after.value("relvane_agentx_connection_losses_total"), 5);
  StartSnmpd();
  after = scrapeUntil([](const Scrape& s) { return s.value("relvane_agentx_registered_subtrees") == 5; });
  EXPECT_EQ(after.value("relvane_agentx_registered_subtrees"), 5) << daemon_.Log();
  EXPECT_GE(after.value("relvane_agentx_reconnects_total"), 5);
}

TEST_F(E2EMetrics, FollowsTheStatusSwitchAndKeepsItsPath) {
  zbx_->setTriggers({Tagged("1", "1")});
  StartSnmpd();
  struct Case {
    std::string name;
    json internalStatus;
    int want;  // status of /metrics; 0: the daemon refuses to start
  } cases[] = {
      {"status page off", {{"Enabled", false}}, 404},
      {"status page on", {{"Enabled", true}}, 200},
      {"status page moved", {{"Enabled", true}, {"Endpoint", "/status"}}, 200},
      {"status page on /metrics", {{"Enabled", true}, {"Endpoint", "/metrics"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json conf = Config();
    conf["InternalStatus"] = c.internalStatus;
    ASSERT_TRUE(daemon_.Start(conf.dump()));
    if (c.want == 0) {
      EXPECT_EQ(daemon_.WaitExit(20s), 1) << daemon_.Log();
      EXPECT_NE(daemon_.Log().find("serves the Prometheus metrics"), std::string::npos) << daemon_.Log();
      continue;
    }
    ASSERT_TRUE(daemon_.WaitReady()) << daemon_.Log();
    EXPECT_EQ(scrape(url()).status, c.want);
    daemon_.Stop();
  }
}

}  // namespace
}  // namespace relvane::e2e
