// Faults around the running daemon, judged by what a user sees afterwards:
// snmpd killed under walks and trap bursts, a Zabbix that is gone, slow,
// broken or ends every session, untrusted texts in log lines.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"
#include "zabbix/conn.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;
using relvane::testing::RunProcess;
using relvane::testsupport::FakeFault;

constexpr const char* kTrapOID = "OID: .1.3.6.1.4.1.3043.0";
constexpr const char* kProblemTrapOID = "OID: .1.3.6.1.4.1.3049.7.55";

struct HttpAnswer {
  int status = 0;
  double seconds = 0;
};

class E2EFaults : public E2EFixture {
 protected:
  std::string Url(const std::string& path) const { return "http://" + daemon_.httpListen() + path; }

  // Requests every url, `parallel` at a time, in one curl.
  static std::vector<HttpAnswer> CurlAll(const std::vector<std::string>& urls, int parallel,
                                         const std::vector<std::string>& headers = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-Z", "--parallel-max", std::to_string(parallel), "--max-time",
                                     "60", "-w", "%{http_code} %{time_total}\n"};
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    for (const auto& u : urls) {
      argv.push_back("-o");
      argv.push_back("/dev/null");
      argv.push_back(u);
    }
    auto r = RunProcess(argv, {}, 120s);
    std::vector<HttpAnswer> out;
    std::istringstream in(r.out);
    HttpAnswer a;
    while (in >> a.status >> a.seconds) out.push_back(a);
    return out;
  }
  HttpAnswer Curl(const std::string& path, const std::vector<std::string>& headers = {}) const {
    auto all = CurlAll({Url(path)}, 1, headers);
    return all.empty() ? HttpAnswer{} : all[0];
  }
  // One GET with its answer's body: what curl printed, the status and time
  // on its last line.
  std::pair<HttpAnswer, std::string> CurlWithBody(const std::string& path) const {
    auto r = RunProcess({"curl", "-s", "-w", "\n%{http_code} %{time_total}", "--max-time", "20", Url(path)});
    std::istringstream tail(r.out.substr(r.out.rfind('\n') + 1));
    HttpAnswer a;
    tail >> a.status >> a.seconds;
    return {a, r.out};
  }

  // The daemon's task (thread) count.
  int Tasks() const {
    std::ifstream f("/proc/" + std::to_string(daemon_.pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
  }
  // Waits until the task count is at most `limit`; the last count seen.
  int WaitTasksAtMost(int limit, std::chrono::milliseconds timeout = 30s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int n = Tasks();
    while (n > limit && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      n = Tasks();
    }
    return n;
  }

  template <typename Pred>
  static bool Eventually(Pred done, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // snmpd's scheduler state ('T' when stopped), as /proc shows it.
  char SnmpdState() const {
    std::ifstream f("/proc/" + std::to_string(snmpd_.snmpdPid()) + "/stat");
    std::string line;
    std::getline(f, line);
    auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
  }
  // SIGSTOP takes effect after kill() returns: a request sent before
  // snmpd has stopped could still be answered.
  bool StopSnmpdProcess() const {
    if (::kill(snmpd_.snmpdPid(), SIGSTOP) != 0) return false;
    return Eventually([&] { return SnmpdState() == 'T'; }, 5s);
  }

  int Received() const {
    const std::string log = snmpd_.trapLog();
    int n = 0;
    for (const char* oid : {kTrapOID, kProblemTrapOID})
      for (auto pos = log.find(oid); pos != std::string::npos; pos = log.find(oid, pos + 1)) ++n;
    return n;
  }

  // Two problem triggers (one in the default subtree, one in the group) in
  // one configured host group: every subtree has objects.
  json SetUpData() {
    FakeTrigger a = Tagged("60001", "1");
    FakeTrigger b = Tagged("60002", "2", "net");
    for (auto* t : {&a, &b}) {
      t->value = 1;
      t->priority = 4;
      t->groupids = {"2"};
    }
    zbx_->setHostGroups({{"2", "Linux servers"}});
    zbx_->setTriggers({a, b});
    json conf = Config();
    conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}}});
    conf["SNMP"]["OIDSuffixTrapsEnabled"] = true;
    conf["SNMP"]["ProblemTrapsEnabled"] = true;
    return conf;
  }

  static inline const std::vector<std::string> kSubtrees = {kBase, kGroupBase, kProblemBase, kHostgroupBase};
};

// snmpd killed (SIGKILL) while walks and a burst of /trap requests run, a
// second burst while it is away, then snmpd back: every notification ends
// handled or with a logged error (none hangs), each /trap is answered
// within the AgentX timeout (503 when its notifications failed), every
// subtree is registered again and the task count returns.
TEST_F(E2EFaults, SnmpdKilledDuringWalksAndTrapBursts) {
  constexpr int kAgentXTimeout = 3;
  json conf = SetUpData();
  conf["AgentX"]["Timeout"] = kAgentXTimeout;
  StartSnmpd();
  StartDaemon(conf);

  std::map<std::string, std::vector<Varbind>> want;
  for (const auto& s : kSubtrees) {
    want[s] = Walk(s);
    ASSERT_FALSE(want[s].empty()) << s << "\n" << daemon_.Log();
  }
  // Warm-up: one trap through, then the task count at rest.
  ASSERT_EQ(Curl("/trap?triggerid=60001").status, 200);
  ASSERT_TRUE(daemon_.WaitForCount("Trap handled [", 2)) << daemon_.Log();
  ASSERT_TRUE(Eventually([&] { return Received() == 2; })) << snmpd_.trapLog();
  const int tasksAtRest = WaitTasksAtMost(0, 2s);
  ASSERT_GT(tasksAtRest, 0);

  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop)
      for (const auto& s : kSubtrees) (void)snmpd_.BulkWalk(s, {"-t", "2", "-r", "0"});
  });
  std::vector<HttpAnswer> answers;
  std::thread burst([&] {
    // Each request waits for its two notifications, up to the AgentX
    // timeout each once snmpd is gone: enough of them side by side keep the
    // burst short.
    std::vector<std::string> urls(100, Url("/trap?triggerid=60001"));
    answers = CurlAll(urls, 50);
  });
  // Killed while the burst's notifications are being sent.
  EXPECT_TRUE(daemon_.WaitForCount("Trap handled [", 6)) << daemon_.Log();
  snmpd_.StopSnmpd(SIGKILL);
  burst.join();
  EXPECT_TRUE(daemon_.WaitForCount("lost connection - try to re-connect [", static_cast<int>(kSubtrees.size())))
      << daemon_.Log();

  // While snmpd is away: the notifications fail within the AgentX timeout
  // with a logged error, and the requests are answered 503 then.
  const int errorsBefore = daemon_.Count("Error while handling trap [");
  std::vector<std::string> urls(10, Url("/trap?triggerid=60001"));
  auto away = CurlAll(urls, 10);
  ASSERT_EQ(away.size(), urls.size());
  for (const auto& a : away) {
    EXPECT_EQ(a.status, 503);
    EXPECT_LT(a.seconds, kAgentXTimeout + 10.0);
  }
  EXPECT_TRUE(daemon_.WaitForCount("Error while handling trap [", errorsBefore + 20,
                                   std::chrono::seconds(kAgentXTimeout + 15)))
      << daemon_.Log();

  // Every notification of both bursts is accounted for: a request is
  // answered once both of its notifications were sent or failed.
  int answered = 1;
  for (const auto& a : answers) {
    EXPECT_TRUE(a.status == 200 || a.status == 503) << a.status;
    answered += a.status == 200 || a.status == 503;
  }
  for (const auto& a : away) answered += a.status == 503;
  EXPECT_EQ(answers.size(), 100u);
  // A notification ends in one of these lines: handled, failed, or not
  // prepared (its trigger not read).
  auto accounted = [&] {
    return daemon_.Count("Trap handled [") + daemon_.Count("Error while handling trap [") +
               daemon_.Count("Error while handling base trap [") +
               daemon_.Count("Error while handling problem trap [") ==
           2 * answered;
  };
  EXPECT_TRUE(Eventually(accounted, std::chrono::seconds(kAgentXTimeout + 15)))
      << "answered " << answered << "\n" << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());

  // snmpd back: every subtree registered again, walks as before, traps again.
  const int reconnected = daemon_.Count("successful re-connected [");
  StartSnmpd();
  EXPECT_TRUE(daemon_.WaitForCount("successful re-connected [", reconnected + static_cast<int>(kSubtrees.size()), 60s))
      << daemon_.Log();
  stop = true;
  walker.join();
  for (const auto& s : kSubtrees) {
    auto got = WalkUntil(s, [&](const std::vector<Varbind>& v) { return v == want[s]; }, 40s);
    EXPECT_EQ(got, want[s]) << s << "\n" << daemon_.Log();
  }
  const int handled = daemon_.Count("Trap handled [");
  const int received = Received();
  EXPECT_GE(received, handled) << "every handled notification reached snmptrapd";
  EXPECT_EQ(Curl("/trap?triggerid=60001").status, 200);
  EXPECT_TRUE(daemon_.WaitForCount("Trap handled [", handled + 2)) << daemon_.Log();
  EXPECT_TRUE(Eventually([&] { return Received() >= received + 2; })) << snmpd_.trapLog();

  // No task left behind by the lost connections or the failed notifications.
  EXPECT_LE(WaitTasksAtMost(tasksAtRest), tasksAtRest) << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());
}

// snmpd restarted three times while four clients keep asking for
// notifications: the daemon stays up (a Notify never leaves under a session
// id of the connection before), every request is answered (200 when
// delivered, 503 when not), and notifications flow afterwards.
// A probe's HEAD sends nothing and reads nothing; a /trap whose
// notification snmpd never answers is answered within the caller's
// deadline, as not confirmed (it may still be delivered), not as lost.
TEST_F(E2EFaults, HeadSendsNothingAndAStalledSnmpdIsNotConfirmed) {
  json conf = SetUpData();
  StartSnmpd();
  StartDaemon(conf);
  zbx_->clearRecords();
  auto head = RunProcess({"curl", "-s", "-I", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                          Url("/trap?triggerid=60001")});
  EXPECT_EQ(head.out, "405") << head.err;
  auto allow = RunProcess({"curl", "-s", "-I", "-o", "/dev/null", "-D", "-", "--max-time", "20",
                           Url("/trap?triggerid=60001")});
  EXPECT_TRUE(std::regex_search(allow.out, std::regex("\r\nAllow: GET, POST\r\n", std::regex::icase)))
      << allow.out;
  EXPECT_TRUE(zbx_->requests("trigger.get").empty());
  EXPECT_EQ(daemon_.Count("Trap handled ["), 0) << daemon_.Log();

  ASSERT_TRUE(StopSnmpdProcess()) << SnmpdState();
  auto stalled = RunProcess({"curl", "-s", "-w", "\n%{http_code} %{time_total}", "--max-time", "40",
                             Url("/trap?triggerid=60001")},
                            {}, 60s);
  // The case holds only if snmpd stayed stopped all along.
  const char stateAfter = SnmpdState();
  ::kill(snmpd_.snmpdPid(), SIGCONT);
  ASSERT_EQ(stateAfter, 'T') << "snmpd was continued during the request by something else\n"
                              << stalled.out << snmpd_.snmpdLog();
  EXPECT_NE(stalled.out.find("notification not confirmed"), std::string::npos)
      << stalled.out << daemon_.Log() << snmpd_.snmpdLog();
  std::istringstream tail(stalled.out.substr(stalled.out.rfind('\n') + 1));
  HttpAnswer a;
  tail >> a.status >> a.seconds;
  EXPECT_EQ(a.status, 503) << stalled.out;
  EXPECT_LT(a.seconds, 15.0) << stalled.out;  // within the shipped media type's timeout
  EXPECT_TRUE(daemon_.Running());
}

// snmpd not running: a /trap is answered 503 once no session came back
// within the AgentX timeout (2 s here, inside the answer deadline), with
// one error line for its notification.
TEST_F(E2EFaults, TrapWithSnmpdStoppedIs503AndLoggedOnce) {
  json conf = SetUpData();
  conf["AgentX"]["Timeout"] = 2;
  conf["SNMP"]["OIDSuffixTrapsEnabled"] = false;  // one notification per request
  StartSnmpd();
  StartDaemon(conf);
  snmpd_.StopSnmpd();
  ASSERT_TRUE(daemon_.WaitForCount("lost connection - try to re-connect [", 1)) << daemon_.Log();
  const int before = daemon_.Count("Error while handling trap [");
  auto [a, out] = CurlWithBody("/trap?triggerid=60001");
  EXPECT_EQ(a.status, 503) << out;
  EXPECT_LT(a.seconds, 9.0) << out;  // below the answer deadline
  // Never written, so never sent: not delivered, not "not confirmed".
  EXPECT_NE(out.find("notification not delivered: failed to send notification: no session open on the master "
                       "agent within 2s"),
            std::string::npos)
      << out;
  // Settled: the request's one line, no more.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(daemon_.Count("Error while handling trap ["), before + 1) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("Error while handling trap [f:127.0.0.1,t:60001]: problem notification: "), 1)
      << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());
}

// snmpd away for longer than a request can wait (the shipped 15 s AgentX
// timeout against a shortened answer deadline of 2 s): no session is waited
// for past the answer's margin, so the answer says "not delivered", inside
// the deadline, rather than "not confirmed" at it, and nothing is sent after.
TEST_F(E2EFaults, TrapWithSnmpdAwayPastTheAnswerDeadlineIsNotDelivered) {
  json conf = SetUpData();
  conf["AgentX"]["Timeout"] = 15;
  StartSnmpd();
  ASSERT_TRUE(daemon_.Start(conf.dump(2), {{"RELVANE_DEBUG_TRAP_DEADLINE_MS", "2000"}}));
  ASSERT_TRUE(daemon_.WaitReady()) << daemon_.Log();
  snmpd_.StopSnmpd();
  ASSERT_TRUE(daemon_.WaitForCount("lost connection - try to re-connect [", 1)) << daemon_.Log();
  const int before = daemon_.Count("Error while handling trap [");
  auto [a, out] = CurlWithBody("/trap?triggerid=60001");
  EXPECT_EQ(a.status, 503) << out;
  EXPECT_LT(a.seconds, 2.0) << out;
  EXPECT_NE(out.find("notification not delivered: failed to send notification: no session open on the master "
                       "agent within 1."),
            std::string::npos)
      << out << daemon_.Log();
  // Both notifications failed, each logged once, by the time of the answer.
  EXPECT_EQ(daemon_.Count("Error while handling trap ["), before + 2) << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());
}

// A Zabbix frontend that accepts and never answers: the reads give up at
// the read deadline (the answer deadline, shortened here, less the sending's
// share), the vouched caller's facts reach snmptrapd, marked, within the
// answer deadline, and Zabbix's late answer sends nothing more. Without
// facts the request is 503 and nothing is sent.
TEST_F(E2EFaults, AHungFrontendStillGetsTheCallersFactsOut) {
  json conf = SetUpData();
  conf["ZabbixAPI"]["Timeout"] = 30;  // longer than any deadline here
  conf["HTTP"]["Token"] = "t0k";
  StartSnmpd();
  ASSERT_TRUE(daemon_.Start(conf.dump(2), {{"RELVANE_DEBUG_TRAP_DEADLINE_MS", "2000"}}));
  ASSERT_TRUE(daemon_.WaitReady()) << daemon_.Log();
  const std::vector<std::string> auth = {"-H", "Authorization: Bearer t0k"};
  auto post = [&](const std::string& body) {
    std::vector<std::string> argv = {"curl", "-s", "-w", "\n%{http_code} %{time_total}", "--max-time", "20",
                                     "-d", body};
    argv.insert(argv.end(), auth.begin(), auth.end());
    argv.push_back(Url("/trap"));
    auto r = RunProcess(argv, {}, 30s);
    std::istringstream tail(r.out.substr(r.out.rfind('\n') + 1));
    HttpAnswer a;
    tail >> a.status >> a.seconds;
    return std::pair{a, r.out};
  };
  const int received = Received();
  zbx_->failNext("trigger.get", FakeFault::Stall(), 2);
  zbx_->failNext("event.get", FakeFault::Stall(), 2);
  auto [sent, sentText] = post("triggerid=60001&eventid=9001&value=1&severity=5&clock=1700000000&acknowledged=No"
                               "&name=Disk%20full&expression=last(/a/b)%3E1&hosts=db01,web01");
  EXPECT_EQ(sent.status, 200) << sentText << daemon_.Log();
  EXPECT_GE(sent.seconds, 1.0) << sentText;
  EXPECT_LT(sent.seconds, 2.0) << sentText;
  EXPECT_EQ(daemon_.Count("the caller's facts are sent: no answer from Zabbix within 1s"), 1) << daemon_.Log();
  // Both kinds, each marked as the caller's (relvaneEventFromCaller.0 = 1)
  // and naming both hosts.
  ASSERT_TRUE(Eventually([&] { return Received() >= received + 2; })) << snmpd_.trapLog();
  const std::string traps = snmpd_.trapLog();
  int marked = 0;
  for (auto pos = traps.find(".1.3.6.1.4.1.3043.8.3.5.0 = INTEGER: 1"); pos != std::string::npos;
       pos = traps.find(".1.3.6.1.4.1.3043.8.3.5.0 = INTEGER: 1", pos + 1))
    ++marked;
  EXPECT_EQ(marked, 2) << traps;
  EXPECT_NE(traps.find("\"db01,web01\""), std::string::npos) << traps;

  // The next request finds no facts: 503, nothing sent. The first one's
  // reads still hang, so it waits an eighth of the read deadline only.
  auto [refused, refusedText] = post("triggerid=60001&eventid=9001");
  EXPECT_EQ(refused.status, 503) << refusedText;
  EXPECT_NE(refusedText.find("trigger not read: no answer from Zabbix within 0.125s"), std::string::npos)
      << refusedText;
  // Zabbix answers the held reads at last: nothing more goes out.
  const int handled = daemon_.Count("Trap handled [");
  zbx_->releaseStalls();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(daemon_.Count("Trap handled ["), handled) << daemon_.Log();
  EXPECT_EQ(Received(), received + 2) << snmpd_.trapLog();
  EXPECT_TRUE(daemon_.Running());
}

TEST_F(E2EFaults, TrapRequestsAcrossSnmpdRestarts) {
  constexpr int kClients = 4;
  constexpr int kRestarts = 3;
  json conf = SetUpData();
  conf["AgentX"]["Timeout"] = 3;
  StartSnmpd();
  StartDaemon(conf);
  ASSERT_EQ(Curl("/trap?triggerid=60001").status, 200);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> statuses;  // status -> requests
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        auto a = Curl("/trap?triggerid=60001");
        std::lock_guard lock(mu);
        ++statuses[a.status];
      }
    });
  }
  for (int r = 0; r < kRestarts; ++r) {
    const int handled = daemon_.Count("Trap handled [");
    EXPECT_TRUE(daemon_.WaitForCount("Trap handled [", handled + 4)) << daemon_.Log();
    const int reconnected = daemon_.Count("successful re-connected [");
    snmpd_.StopSnmpd();
    StartSnmpd();
    EXPECT_TRUE(daemon_.WaitForCount("successful re-connected [",
                                     reconnected + static_cast<int>(kSubtrees.size()), 60s))
        << daemon_.Log();
    ASSERT_TRUE(daemon_.Running()) << daemon_.Log();
  }
  // Some delivered after the last restart, then the clients stop.
  const int handled = daemon_.Count("Trap handled [");
  EXPECT_TRUE(daemon_.WaitForCount("Trap handled [", handled + 4)) << daemon_.Log();
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_TRUE(daemon_.Running()) << daemon_.Log();
  int total = 0;
  for (const auto& [status, n] : statuses) {
    EXPECT_TRUE(status == 200 || status == 503) << n << " requests answered " << status;
    total += n;
  }
  EXPECT_GT(statuses[200], 0);
  std::cout << "across " << kRestarts << " snmpd restarts: " << statuses[200] << " /trap answered 200, "
            << statuses[503] << " answered 503\n";
  // Every prepared notification ended delivered or failed with a line.
  EXPECT_EQ(daemon_.Count("Trap handled [") + daemon_.Count("Error while handling trap ["), 2 * (total + 1))
      << daemon_.Log();
  EXPECT_EQ(daemon_.Count("ErrorNotOpen"), 0) << daemon_.Log();
  const int received = Received();
  EXPECT_EQ(Curl("/trap?triggerid=60001").status, 200);
  EXPECT_TRUE(Eventually([&] { return Received() >= received + 2; })) << snmpd_.trapLog();
}

// A stalled snmpd (SIGSTOP) in queue mode holds the timed queue in one
// send: the /trap requests meanwhile are answered at once (200 queued, 503
// beyond the bounded hand-off) and leave no thread behind.
TEST_F(E2EFaults, StalledSnmpdInQueueModeKeepsThreadsBounded) {
  json conf = SetUpData();
  // Longer than the burst below and the settling after it take: the first
  // send holds the queue thread all along.
  conf["AgentX"]["Timeout"] = 30;
  conf["SNMP"]["TrapTimer"] = 200;
  StartSnmpd();
  StartDaemon(conf);
  ASSERT_EQ(Curl("/trap?triggerid=60001").status, 200);
  ASSERT_TRUE(Eventually([&] { return Received() >= 1; })) << snmpd_.trapLog();
  const int tasksAtRest = WaitTasksAtMost(0, 2s);
  ASSERT_GT(tasksAtRest, 0);

  ASSERT_TRUE(StopSnmpdProcess()) << SnmpdState();
  std::vector<std::string> urls(100, Url("/trap?triggerid=60001"));
  auto answers = CurlAll(urls, 4);
  // The burst's own threads end once it is answered: the HTTP workers and
  // request threads at once, the workers of its trigger reads after their
  // idle linger (how many there were depends on how the requests overlapped).
  // What stays while the notifications wait is what counts.
  const int tasksStalled = WaitTasksAtMost(tasksAtRest + 6, 15s);
  ASSERT_EQ(::kill(snmpd_.snmpdPid(), SIGCONT), 0);

  ASSERT_EQ(answers.size(), urls.size());
  std::map<int, int> statuses;
  for (const auto& a : answers) {
    ++statuses[a.status];
    EXPECT_LT(a.seconds, 10.0);
  }
  // 200 notifications: the hand-off holds 64 of them.
  EXPECT_GT(statuses[200], 0);
  EXPECT_GT(statuses[503], 0);
  EXPECT_EQ(statuses[200] + statuses[503], 100);
  EXPECT_GT(daemon_.Count("trap queue full (64 notifications waiting)"), 0) << daemon_.Log();
  // No thread per waiting notification: a few at most (a flush task, the
  // HTTP connections that are closing).
  EXPECT_LE(tasksStalled, tasksAtRest + 6) << daemon_.Log();
  EXPECT_TRUE(daemon_.Running()) << daemon_.Log();
  EXPECT_LE(WaitTasksAtMost(tasksAtRest), tasksAtRest) << daemon_.Log();
}

// Zabbix gone, too slow or answering HTML with status 500: every object
// that needs Zabbix answers noSuchObject with a log line, /trap answers 404,
// a rebuild keeps the table; once Zabbix is back everything recovers
// without a restart.
TEST_F(E2EFaults, ZabbixFailuresAndRecovery) {
  constexpr int kApiTimeout = 2;
  json conf = SetUpData();
  conf["CacheLifeTime"] = 0;
  conf["ZabbixAPI"]["Timeout"] = kApiTimeout;
  // Three objects of one trigger in one Get: three API calls of up to
  // kApiTimeout each before snmpd gives up on the subagent.
  snmpd_.setAgentXTimeout(3 * kApiTimeout + 10);
  StartSnmpd();
  StartDaemon(conf);
  const auto wantBase = Walk(kBase);
  ASSERT_EQ(wantBase.size(), kTriggerObjects) << daemon_.Log();
  const std::vector<std::string> fields = {Join(kBase, 4, "1"), Join(kBase, 5, "1"), Join(kBase, 10, "1")};
  // One try, waiting as long as snmpd does.
  auto get = [&](const std::vector<std::string>& oids) {
    return ParseVarbinds(snmpd_.Get(oids, {"-t", std::to_string(3 * kApiTimeout + 15), "-r", "0"}).out);
  };
  const std::vector<Varbind> wantFields = get(fields);
  ASSERT_EQ(wantFields.size(), 3u);
  ASSERT_EQ(wantFields[0].type, "STRING") << daemon_.Log();

  const int port = zbx_->port();
  auto restoreZabbix = [&] {
    FakeZabbix::Options o;
    o.port = port;
    zbx_ = std::make_unique<FakeZabbix>(o);
    json ignored = SetUpData();
  };
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::function<void()> heal;
    const char* logged;  // in each object's log line
  };
  const Case cases[] = {
      {"gone", [&] { zbx_.reset(); }, restoreZabbix, "failed to send request"},
      {"slow",
       [&] { zbx_->failNext("", FakeFault::Stall(), 100000); },
       [&] {
         zbx_->clearFaults();
         zbx_->releaseStalls();
       },
       "failed to send request"},
      {"html 500",
       [&] {
         zbx_->failNext("", FakeFault::Raw(500, "text/html", "<html><body>Internal Server Error</body></html>"),
                        100000);
       },
       [&] { zbx_->clearFaults(); }, "failed to unmarshal response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    const int lines = daemon_.Count("error while getting trigger '60001' data from api:");
    const int logged = daemon_.Count(c.logged);
    // An error to the manager, not three absent objects.
    auto failed = snmpd_.Get(fields, {"-t", std::to_string(3 * kApiTimeout + 15), "-r", "0"});
    EXPECT_NE(failed.exitCode, 0);
    EXPECT_NE((failed.out + failed.err).find("genError"), std::string::npos) << failed.out << failed.err;
    EXPECT_EQ(failed.out.find("No Such Object"), std::string::npos) << failed.out;
    // The first failure of the outage is logged in full; its repeats are
    // not, until a summary is due.
    EXPECT_EQ(daemon_.Count("error while getting trigger '60001' data from api:"), lines + 1) << daemon_.Log();
    EXPECT_EQ(daemon_.Count(c.logged), logged + 1);
    // Objects that need no Zabbix still answer.
    EXPECT_EQ(Get({Join(kBase, 1, "1")}), (std::vector<Varbind>{{Join(kBase, 1, "1"), "INTEGER", "1"}}));

    auto trap = Curl("/trap?triggerid=60001");
    EXPECT_EQ(trap.status, 503);  // not read: worth a retry, unlike "not mapped"
    EXPECT_LT(trap.seconds, 2 * kApiTimeout + 10.0);

    // A rebuild fails and keeps the table.
    const int failedBuilds = daemon_.Count("Mapping table build failed:");
    daemon_.Signal(SIGUSR2);
    EXPECT_TRUE(daemon_.WaitForCount("Mapping table build failed:", failedBuilds + 1)) << daemon_.Log();
    EXPECT_TRUE(daemon_.Running());

    c.heal();
    EXPECT_TRUE(Eventually([&] { return get(fields) == wantFields; }, 30s)) << daemon_.Log();
    EXPECT_GE(daemon_.Count("answered again after"), 1) << daemon_.Log();
    const int handled = daemon_.Count("Trap handled [");
    EXPECT_EQ(Curl("/trap?triggerid=60001").status, 200);
    EXPECT_TRUE(daemon_.WaitForCount("Trap handled [", handled + 2)) << daemon_.Log();
    EXPECT_EQ(Walk(kBase), wantBase);
  }
  // The failed host-group queries kept the host-group table.
  auto groups = WalkUntil(kHostgroupBase, [](const std::vector<Varbind>& v) { return v.size() == 9; });
  EXPECT_EQ(groups.size(), 9u) << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());
}

// Many callers meet an ended session at once: they share one login. With
// sessions that end as soon as they are made, each call gives up after
// kMaxRelogins logins of its own at most, and the daemon recovers when
// sessions last again.
TEST_F(E2EFaults, EndedSessionsDoNotStartLoginStorms) {
  constexpr int kCallers = 6;
  json conf = SetUpData();
  conf["CacheLifeTime"] = 0;
  StartSnmpd();
  StartDaemon(conf);
  std::vector<std::string> urls(kCallers, Url("/trap?triggerid=60001"));

  // Callers whose queries carried the ended token share one login; later
  // queries carry the new one. (With callers that all meet the ended session
  // at once: tests/zabbix/connection_test.cc.)
  zbx_->endSessions();
  zbx_->clearRecords();
  auto answers = CurlAll(urls, kCallers);
  ASSERT_EQ(answers.size(), urls.size());
  for (const auto& a : answers) EXPECT_EQ(a.status, 200) << daemon_.Log();
  EXPECT_EQ(zbx_->calls("user.login"), 1) << daemon_.Log();

  // Sessions that never last: 503 (the trigger could not be read; a caller
  // retries), bounded logins, no crash.
  zbx_->setSessionsEndImmediately(true);
  zbx_->clearRecords();
  answers = CurlAll(urls, kCallers);
  ASSERT_EQ(answers.size(), urls.size());
  for (const auto& a : answers) EXPECT_EQ(a.status, 503);
  // Each /trap makes two queries; each query logs in kMaxRelogins times at most.
  const int logins = zbx_->calls("user.login");
  EXPECT_LE(logins, 2 * kCallers * zabbix::Connection::kMaxRelogins);
  RecordProperty("logins_with_sessions_ending_at_once", logins);
  EXPECT_TRUE(daemon_.Running());

  zbx_->setSessionsEndImmediately(false);
  const int handled = daemon_.Count("Trap handled [");
  EXPECT_EQ(Curl("/trap?triggerid=60001").status, 200);
  EXPECT_TRUE(daemon_.WaitForCount("Trap handled [", handled + 2)) << daemon_.Log();
}

// Untrusted texts (an HTTP parameter, a forwarding header, Zabbix error
// texts) cannot forge or colour log lines; forwarding headers change what is
// logged, never the answer.
TEST_F(E2EFaults, UntrustedTextsInLogLinesAndForwardingHeaders) {
  json conf = SetUpData();
  conf["CacheLifeTime"] = 0;
  StartSnmpd();
  StartDaemon(conf);

  // A trigger id with a line break and an escape sequence.
  EXPECT_EQ(Curl("/trap?triggerid=%0A2026/01/01%2000:00:00%20Ready%1b%5b31m").status, 404);
  // A Zabbix error text with the same.
  const std::string evil = "bad\n2026/01/01 00:00:00 Ready\x1b[31m";
  zbx_->failNext("trigger.get", FakeFault::Error(-32500, "Application error.", evil));  // one read per /trap
  EXPECT_EQ(Curl("/trap?triggerid=60001").status, 503);
  zbx_->failNext("trigger.get", FakeFault::Error(-32500, "Application error.", evil));
  auto failed = snmpd_.Get({Join(kBase, 4, "1")});
  EXPECT_NE((failed.out + failed.err).find("genError"), std::string::npos) << failed.out << failed.err;
  // A forwarding header with control characters: logged escaped, or refused.
  (void)Curl("/trap?triggerid=60001", {"X-Real-Ip: 198.51.100.7\x1b[31m"});

  // Forwarding headers: same answers, only the logged address differs.
  const int handled = daemon_.Count("Trap handled [");
  EXPECT_EQ(Curl("/trap?triggerid=60001", {"X-Forwarded-For: 203.0.113.9", "X-Real-Ip: 203.0.113.10"}).status, 200);
  EXPECT_TRUE(daemon_.WaitForCount("Trap handled [f:203.0.113.9,t:60001]", 2)) << daemon_.Log();
  EXPECT_EQ(Curl("/debug/vars", {"X-Forwarded-For: 203.0.113.9"}).status, Curl("/debug/vars").status);
  EXPECT_EQ(Curl("/debug/maptable", {"X-Real-Ip: 203.0.113.10"}).status, Curl("/debug/maptable").status);
  EXPECT_EQ(Curl("/nothing", {"X-Forwarded-For: 127.0.0.1"}).status, 404);
  EXPECT_TRUE(daemon_.WaitForCount("Trap handled [", handled + 2)) << daemon_.Log();

  const std::string log = daemon_.Log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  // Every line is one the daemon wrote: it starts with the time.
  const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  std::istringstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line, stamped)) << "forged line: " << line;
  }
  EXPECT_GT(lines, 5);
  EXPECT_NE(log.find("\\n2026/01/01 00:00:00 Ready\\x1b[31m"), std::string::npos) << log;
  int ready = 0;
  for (const auto& l : daemon_.Lines()) ready += l == "Ready";
  EXPECT_EQ(ready, 1) << log;
}

}  // namespace
}  // namespace relvane::e2e
