// One bad peer, judged through the daemon binary: a Zabbix whose answer
// never ends, and a trap receiver that stops reading. Neither may cost more
// than the calls it is part of.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;
using relvane::testing::RunProcess;
using relvane::testsupport::FakeFault;

class E2EPeers : public E2EFixture {
 protected:
  // A /proc/<pid>/status field in kB ("VmHWM", "VmRSS").
  long StatusKB(const std::string& field) const {
    std::ifstream f("/proc/" + std::to_string(daemon_.pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  // Status code and seconds of one request.
  std::pair<int, double> Curl(const std::string& path) const {
    auto r = RunProcess({"curl", "-s", "-o", "/dev/null", "--max-time", "60", "-w", "%{http_code} %{time_total}",
                         "http://" + daemon_.httpListen() + path},
                        {}, 90s);
    std::istringstream in(r.out);
    int status = 0;
    double seconds = 0;
    in >> status >> seconds;
    return {status, seconds};
  }
};

// A Zabbix that streams an answer without end: the call fails once the
// answer passes the size bound, well before the time limit, and the memory
// it took is bounded by it.
TEST_F(E2EPeers, EndlessZabbixAnswerIsCutAtTheSizeBound) {
  zbx_->setTriggers({Tagged("60001", "1")});
  json conf = Config();
  conf["CacheLifeTime"] = 0;
  conf["ZabbixAPI"]["Timeout"] = 30;
  snmpd_.setAgentXTimeout(40);
  StartSnmpd();
  StartDaemon(conf);
  const std::string field = Join(kBase, 4, "1");
  ASSERT_EQ(Get({field}).at(0).type, "STRING") << daemon_.Log();
  const long rssBefore = StatusKB("VmRSS");

  zbx_->failNext("trigger.get", FakeFault::Endless());
  auto start = std::chrono::steady_clock::now();
  auto failed = snmpd_.Get({field}, {"-t", "45", "-r", "0"});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = StatusKB("VmHWM");
  std::cout << "endless answer: failed after " << took << " s, RSS " << rssBefore << " kB before, peak " << peak
            << " kB\n";
  // The value could not be read: an error, not an absent object.
  EXPECT_NE((failed.out + failed.err).find("genError"), std::string::npos) << failed.out << failed.err;
  EXPECT_EQ(daemon_.Count("answer larger than 67108864 bytes"), 1) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("error while getting trigger '60001' data from api: failed to read response: "
                          "failed to read response body: "),
            1)
      << daemon_.Log();
  EXPECT_LT(took, 25.0);
  // The bound (64 MiB) and the string's growth over it, not gigabytes.
  // Under TSan the resident size is mostly its shadow of that memory.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - rssBefore, 300 * 1024);
#endif

  // The next call works as if nothing had happened.
  EXPECT_EQ(Get({field}).at(0).type, "STRING") << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());
}

// snmptrapd stopped (SIGSTOP): snmpd sends notifications as UDP traps and
// never waits for the receiver, so /trap, the notifications towards snmpd
// and the walks go on; the receiver gets what the kernel kept once it runs.
TEST_F(E2EPeers, StoppedTrapReceiverCostsNothing) {
  FakeTrigger t = Tagged("60001", "1");
  t.value = 1;
  t.priority = 4;
  zbx_->setTriggers({t});
  StartSnmpd();
  json conf = Config();
  conf["SNMP"]["OIDSuffixTrapsEnabled"] = true;
  conf["SNMP"]["ProblemTrapsEnabled"] = true;
  StartDaemon(conf);
  const auto want = Walk(kBase);
  ASSERT_EQ(want.size(), kTriggerObjects);
  ASSERT_GT(snmpd_.trapdPid(), 0);
  ::kill(snmpd_.trapdPid(), SIGSTOP);

  double slowest = 0;
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    auto [status, seconds] = Curl("/trap?triggerid=60001");
    ok += status == 200;
    slowest = std::max(slowest, seconds);
  }
  EXPECT_EQ(ok, 20);
  EXPECT_LT(slowest, 1.0);
  EXPECT_TRUE(daemon_.WaitForCount("Trap handled [", 40, 20s)) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("Error while handling trap ["), 0) << daemon_.Log();
  EXPECT_EQ(Walk(kBase), want);
  std::cout << "snmptrapd stopped: 20 /trap answered 200, slowest " << slowest << " s\n";

  ::kill(snmpd_.trapdPid(), SIGCONT);
  EXPECT_TRUE(snmpd_.WaitForTrap("60001")) << snmpd_.trapLog();
  EXPECT_TRUE(daemon_.Running());
}

}  // namespace
}  // namespace relvane::e2e
