// A Zabbix that hangs (accepts and never answers) under snmpd's default
// patience (agentXTimeout 1 s x (agentXRetries 5 + 1)): every request is
// answered in time, with its value or genErr, never "No Such Object", and
// snmpd never drops the daemon's sessions; and a daemon started while
// Zabbix is unreachable registers, answers genErr and serves once Zabbix
// answers.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using relvane::testsupport::FakeFault;

// snmpd answers genErr itself once its patience is spent; the daemon must
// answer well before that.
constexpr auto kPatience = 6s;
constexpr auto kInTime = 5500ms;
static_assert(kInTime < kPatience);

struct Answer {
  std::string value;  // the value, or "genErr", or what else the tool printed
  Clock::duration took;
};

class E2EDeadline : public E2EFixture {
 protected:
  static bool IsGenErr(const testing::ProcessResult& r) {
    return r.exitCode != 0 && (r.out + r.err).find("genError") != std::string::npos;
  }
  // One Get, with a tool that waits beyond snmpd's patience.
  Answer Ask(const std::string& oid) const {
    auto start = Clock::now();
    auto r = snmpd_.Get({oid}, {"-t", "10", "-r", "0"});
    Answer a{"", Clock::now() - start};
    auto vbs = ParseVarbinds(r.out);
    if (IsGenErr(r)) a.value = "genErr";
    else if (r.exitCode == 0 && vbs.size() == 1) a.value = vbs[0].value;
    else a.value = "unexpected: " + r.out + r.err;
    return a;
  }
  // A walk: the whole table, or an error; never a table cut short.
  std::string WalkOutcome(const std::string& oid, std::size_t whole) const {
    auto r = snmpd_.Walk(oid, {"-t", "10", "-r", "0"});
    auto vbs = WalkObjects(oid, r.out);
    if (r.out.find("No Such Object") != std::string::npos) return "No Such Object";
    if (IsGenErr(r)) return "genErr";
    if (r.exitCode == 0 && vbs.size() == whole) return "whole";
    if (r.exitCode == 0 && vbs.empty()) return "empty";
    return "partial " + std::to_string(vbs.size()) + ": " + r.out + r.err;
  }

  // 12 triggers in the default subtree, 3 in the "net" group.
  std::vector<FakeTrigger> Triggers(int defaults) const {
    std::vector<FakeTrigger> triggers;
    for (int i = 1; i <= defaults; ++i) triggers.push_back(Tagged(std::to_string(70000 + i), std::to_string(i)));
    for (int i = 1; i <= 3; ++i) triggers.push_back(Tagged(std::to_string(80000 + i), std::to_string(i), "net"));
    return triggers;
  }
  void Seed() {
    zbx_->setTriggers(Triggers(12));
    zbx_->setHostGroups({{"2", "Linux servers"}});
  }

  // The shipped time limits, or the documented large-table ones.
  json Settings(bool large) const {
    json conf = Config();
    conf["AgentX"]["Timeout"] = 15;
    conf["ZabbixAPI"]["Timeout"] = large ? 60 : 10;
    conf["CacheLifeTime"] = large ? 60 : 5;
    if (large) conf["ZabbixAPI"]["PrefetchBatch"] = 250;
    conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}}});
    return conf;
  }

  void Hang(std::chrono::seconds length, bool large) {
    const std::string cached = Join(kBase, 4, "1");
    // Reading one trigger fetches the subtree's others along (prefetch).
    ASSERT_EQ(Ask(cached).value, "Trigger 70001") << daemon_.Log();
    ASSERT_EQ(Ask(Join(kGroupBase, 4, "1")).value, "Trigger 80001") << daemon_.Log();
    const auto cachedAt = Clock::now();
    const auto lifetime = large ? 60s : 5s;
    // Every column of the 12 triggers, then of 13.
    const std::size_t columns = Walk(kBase).size() / 12;
    const std::size_t whole = 13 * columns;
    // One more trigger in the same subtree, never read.
    zbx_->setTriggers(Triggers(13));
    daemon_.Signal(SIGUSR2);
    auto column = WalkUntil(std::string(kBase) + ".1", [](const auto& v) { return v.size() == 13; }, 10s);
    ASSERT_EQ(column.size(), 13u) << daemon_.Log();

    // The walks above may have read the cached triggers again, the last
    // time up to here: from now on nothing reaches Zabbix.
    const auto lastRead = Clock::now();
    zbx_->failNext("", FakeFault::Stall(), 100000);
    const auto start = Clock::now();
    // A value nobody read yet waits for Zabbix; a cached one does not wait
    // behind that call (in another subtree at once; in the same subtree
    // within the patience, as a session answers its requests in turn).
    auto uncached = std::async(std::launch::async, [&] { return Ask(Join(kBase, 4, "13")); });
    std::this_thread::sleep_for(300ms);
    Answer other = Ask(Join(kGroupBase, 4, "1"));
    EXPECT_EQ(other.value, "Trigger 80001") << daemon_.Log();
    EXPECT_LT(other.took, 1s);
    Answer fresh = Ask(cached);
    EXPECT_EQ(fresh.value, "Trigger 70001") << daemon_.Log();
    EXPECT_LT(fresh.took, kInTime);

    // The polling begins while the first uncached Get still waits out its
    // deadline: waiting for it first would leave the cached values (read
    // before the walks above, which take long under a sanitizer) little of
    // their lifetime.
    const auto polling = Clock::now();
    int values = 0, errors = 0;
    while (Clock::now() - start < length) {
      // A walk and Gets side by side, as managers poll.
      auto walk = std::async(std::launch::async, [&] { return WalkOutcome(kBase, whole); });
      const std::string cachedToo = Join(kBase, 4, "9"), cachedNet = Join(kGroupBase, 4, "1");
      for (const auto& oid : {cached, cachedToo, Join(kBase, 4, "13"), Join(kHostgroupBase, 5, "1"), cachedNet}) {
        Answer a = Ask(oid);
        SCOPED_TRACE(oid);
        EXPECT_LT(a.took, kInTime);
        if ((oid == cached && a.value == "Trigger 70001") || (oid == cachedToo && a.value == "Trigger 70009") ||
            (oid == cachedNet && a.value == "Trigger 80001")) {
          EXPECT_LT(Clock::now() - lastRead, lifetime + 1s);  // served only while fresh
          ++values;
        } else {
          EXPECT_EQ(a.value, "genErr") << daemon_.Log();
          ++errors;
        }
      }
      const std::string w = walk.get();
      EXPECT_TRUE(w == "genErr" || w == "whole") << w;
    }
    EXPECT_GT(values, 0) << "the polling began "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(polling - cachedAt).count()
                         << " ms after the values were cached";
    EXPECT_GT(errors, 0);
    Answer late = uncached.get();
    EXPECT_EQ(late.value, "genErr") << daemon_.Log();
    EXPECT_LT(late.took, kInTime);

    zbx_->clearFaults();
    zbx_->releaseStalls();
    auto vbs = WalkUntil(kBase, [&](const auto& v) { return v.size() == whole; }, 30s);
    EXPECT_EQ(vbs.size(), whole) << daemon_.Log();
    EXPECT_EQ(Ask(Join(kBase, 4, "13")).value, "Trigger 70013");
    // snmpd never lost its patience: no session dropped, none reopened.
    EXPECT_EQ(daemon_.Count("lost connection"), 0) << daemon_.Log();
    EXPECT_EQ(daemon_.Count("Dropped request of a lost connection"), 0) << daemon_.Log();
    EXPECT_TRUE(daemon_.Running());
  }
};

// scripts/soak --zabbix-hang runs this case with a hang of minutes.
std::chrono::seconds HangLength() {
  const char* soak = std::getenv("RELVANE_SOAK_HANG_SECONDS");
  if (soak == nullptr) return 20s;
  return std::chrono::seconds(std::max(1, std::atoi(soak)));
}

TEST_F(E2EDeadline, ZabbixHangsOnTheShippedSettings) {
  Seed();
  StartSnmpd();
  StartDaemon(Settings(false));
  Hang(HangLength(), false);
}

TEST_F(E2EDeadline, ZabbixHangsOnTheLargeTableSettings) {
  Seed();
  StartSnmpd();
  StartDaemon(Settings(true));
  Hang(12s, true);
}

// Unreachable at start: a listener that never answers, and a frontend that
// answers 503. The daemon registers every subtree, answers genErr (never
// "No Such Object"), and serves the tables once Zabbix answers.
TEST_F(E2EDeadline, StartsWhileZabbixIsUnreachable) {
  Seed();
  StartSnmpd();
  struct Case {
    std::string name;
    FakeFault fault;
    std::string line;
  } cases[] = {
      {"hung", FakeFault::Stall(), "The Zabbix API has not answered within 2s; connecting in the background"},
      {"503", FakeFault::Raw(503, "text/html", "<html>down</html>"),
       "Starting without the Zabbix API; connecting in the background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zbx_->clearFaults();
    zbx_->failNext("", c.fault, 100000);
    json conf = Settings(false);
    // The start waits out its first attempt, the whole API timeout: shorter
    // than the shipped 10 s, still above the answer deadline that the
    // answers below come from.
    conf["ZabbixAPI"]["Timeout"] = 5;
    StartDaemon(conf);
    EXPECT_EQ(daemon_.Count(c.line), 1) << daemon_.Log();
    EXPECT_EQ(daemon_.Count("Connected to snmpd"), 1) << daemon_.Log();
    for (const auto& oid : {Join(kBase, 4, "1"), Join(kHostgroupBase, 3, "1"), Join(kProblemBase, 1, "70001")}) {
      Answer a = Ask(oid);
      EXPECT_EQ(a.value, "genErr") << oid << "\n" << daemon_.Log();
      EXPECT_LT(a.took, kInTime);
    }
    EXPECT_EQ(WalkOutcome(kBase, 0), "genErr");

    zbx_->clearFaults();
    zbx_->releaseStalls();
    ASSERT_TRUE(daemon_.WaitForLine("Connected to Zabbix API v7.2.0", 20s)) << daemon_.Log();
    // Every column of the 12 triggers.
    auto column = [](const std::vector<Varbind>& v) {
      return std::count_if(v.begin(), v.end(), [](const Varbind& b) { return b.oid.starts_with(std::string(kBase) + ".4."); });
    };
    auto vbs = WalkUntil(kBase, [&](const auto& v) { return column(v) == 12; }, 20s);
    EXPECT_EQ(column(vbs), 12) << daemon_.Log();
    EXPECT_EQ(vbs.size() % 12, 0u);
    EXPECT_EQ(Ask(Join(kHostgroupBase, 3, "1")).value, "Linux servers") << daemon_.Log();
    EXPECT_TRUE(daemon_.Running());
    daemon_.Stop();
  }
}

}  // namespace
}  // namespace relvane::e2e
