// A Zabbix slower than snmpd's patience. snmpd (agentXTimeout 1 s,
// agentXRetries 5) resends a request it has no answer for every second,
// answers the manager genErr after about 6 s and then drops the subagent's
// connection with all its registrations. The daemon must answer each request
// once with one Zabbix call, get every subtree registered again without a
// restart, and keep the other subtrees and the fields that need no Zabbix
// call answering meanwhile.
#include <future>
#include <regex>
#include <set>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class E2EStall : public E2EFixture {
 protected:
  void SetUp() override {
    E2EFixture::SetUp();
    if (IsSkipped()) return;
    FakeTrigger problem = Tagged("60002", "2");
    problem.value = 1;
    zbx_->setTriggers({Tagged("60001", "1"), problem, Tagged("60003", "3", "net"), Tagged("60004", "4")});
    zbx_->setHostGroups({{"2", "Linux servers"}});
    StartSnmpd();
    json conf = Config();
    conf["CacheLifeTime"] = 300;
    // Longer than the 12 s stall: the daemon waits it out, as with a
    // Zabbix that answers late.
    conf["ZabbixAPI"]["Timeout"] = 20;
    // These cases are about a daemon that waits Zabbix out (no answer
    // deadline); a deadline's own cases are in deadline_e2e_test.cc.
    conf["AgentX"]["AnswerDeadline"] = 0;
    // One trigger per call: the stalled call must be the one object's own,
    // not a batch that fetched it earlier together with trigger 60001.
    conf["ZabbixAPI"]["PrefetchBatch"] = 0;
    conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}}});
    ASSERT_TRUE(daemon_.Start(conf.dump(2), {{"RELVANE_DEBUG_AGENTX", "1"}}));
    ASSERT_TRUE(daemon_.WaitReady()) << daemon_.Log();
  }

  // One object's value, or the tool's error text.
  std::string Value(const std::string& oid, int timeout = 3) const {
    auto r = snmpd_.Get({oid}, {"-t", std::to_string(timeout), "-r", "0"});
    auto vbs = ParseVarbinds(r.out);
    if (r.exitCode != 0 || vbs.size() != 1) return "error: " + r.out + r.err;
    return vbs[0].value;
  }

  // What a user of the other subtrees sees; asked before and during a stall.
  struct Others {
    std::vector<Varbind> problems, hostgroups, group;
    std::string cached, noZabbix;
    bool operator==(const Others&) const = default;
  };
  // Other subtrees than the stalled one (each has its own session).
  Others AskOthers() const {
    return Others{Walk(kProblemBase), Walk(kHostgroupBase), Walk(kGroupBase), Value(Join(kGroupBase, 4, "3")),
                  Value(Join(kGroupBase, 1, "3"))};
  }

  // The "[s:..,t:..,p:..]" keys of the requests dropped as resent.
  std::set<std::string> ResentKeys() const {
    std::set<std::string> keys;
    static const std::regex re(R"(Dropped resent request \[(s:\d+,t:\d+,p:\d+),TypeGet\])");
    for (const auto& line : daemon_.Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, re)) keys.insert(m[1]);
    }
    return keys;
  }
};

TEST_F(E2EStall, SlowerThanOneTimeoutIsAnsweredOnce) {
  Others before = AskOthers();
  ASSERT_EQ(before.problems.size(), kProblemObjects) << daemon_.Log();
  ASSERT_EQ(before.group.size(), kTriggerObjects);
  ASSERT_FALSE(before.hostgroups.empty());
  ASSERT_EQ(before.cached, "Trigger 60003");
  ASSERT_EQ(before.noZabbix, "3");

  zbx_->clearRecords();
  zbx_->delayNext("trigger.get", 3s);
  auto stalled = std::async(std::launch::async, [&] { return Value(Join(kBase, 4, "1"), 15); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(AskOthers(), before) << daemon_.Log();
  EXPECT_EQ(stalled.get(), "Trigger 60001") << daemon_.Log();

  // snmpd resent the request while it was in hand: one Zabbix call, one answer.
  EXPECT_EQ(zbx_->calls("trigger.get"), 1) << daemon_.Log();
  auto keys = ResentKeys();
  ASSERT_EQ(keys.size(), 1u) << daemon_.Log();
  const std::string key = *keys.begin();
  EXPECT_GE(daemon_.Count("Dropped resent request [" + key + ",TypeGet]"), 2) << daemon_.Log();
  // The line follows the write, so the tool may have the answer first.
  EXPECT_TRUE(daemon_.WaitForCount("Transmitted [" + key + ",TypeResponse]", 1, 10s)) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("Transmitted [" + key + ",TypeResponse]"), 1) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("lost connection"), 0) << daemon_.Log();
}

// The requests of one subtree are answered side by side: while one waits
// on Zabbix, a cached value and a field that needs no Zabbix call of the
// same subtree are answered at once, not after it.
TEST_F(E2EStall, CachedValuesOfTheStalledSubtreeDoNotWait) {
  ASSERT_EQ(Value(Join(kBase, 4, "1")), "Trigger 60001");  // now cached
  zbx_->clearRecords();
  zbx_->delayNext("trigger.get", 3s);
  auto start = Clock::now();
  auto stalled = std::async(std::launch::async, [&] { return Value(Join(kBase, 4, "4"), 15); });
  // The slow request in hand: its Zabbix call has begun.
  for (auto until = Clock::now() + 5s; zbx_->calls("trigger.get") == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(zbx_->calls("trigger.get"), 1) << daemon_.Log();
  for (const auto& [field, want] : {std::pair{4, "Trigger 60001"}, std::pair{1, "1"}}) {
    auto asked = Clock::now();
    EXPECT_EQ(Value(Join(kBase, field, "1")), want) << daemon_.Log();
    // Far from the 3 s the Zabbix call takes.
    EXPECT_LT(Clock::now() - asked, 1500ms) << field;
  }
  EXPECT_LT(Clock::now() - start, 3s) << "asked while the call was still waiting";
  EXPECT_EQ(stalled.get(), "Trigger 60004") << daemon_.Log();
  EXPECT_EQ(zbx_->calls("trigger.get"), 1) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("lost connection"), 0) << daemon_.Log();
}

TEST_F(E2EStall, SlowerThanSnmpdsPatienceRestoresEverySubtree) {
  Others before = AskOthers();
  ASSERT_EQ(before.problems.size(), kProblemObjects) << daemon_.Log();
  ASSERT_EQ(Value(Join(kBase, 4, "1")), "Trigger 60001");  // now cached

  zbx_->clearRecords();
  zbx_->delayNext("trigger.get", 12s);
  auto start = Clock::now();
  auto stalled = std::async(std::launch::async, [&] { return Value(Join(kBase, 4, "4"), 20); });

  // snmpd gives up after its retries and drops the connection; the subtree
  // is registered again while the Zabbix call still waits.
  ASSERT_TRUE(daemon_.WaitForCount("successful re-connected [::default::, sid: ", 1, 11s)) << daemon_.Log();
  EXPECT_LT(Clock::now() - start, 12s);
  EXPECT_EQ(Value(Join(kBase, 1, "1")), "1") << daemon_.Log();
  EXPECT_EQ(Value(Join(kBase, 4, "1")), "Trigger 60001") << daemon_.Log();
  EXPECT_EQ(AskOthers(), before) << daemon_.Log();
  EXPECT_NE(stalled.get(), "Trigger 60004");  // snmpd answered genErr

  // Once Zabbix has answered, everything answers as before, without a restart.
  std::this_thread::sleep_until(start + 13s);
  EXPECT_EQ(Value(Join(kBase, 4, "4")), "Trigger 60004") << daemon_.Log();
  EXPECT_EQ(Walk(kBase).size(), 3 * kTriggerObjects) << daemon_.Log();
  EXPECT_EQ(AskOthers(), before) << daemon_.Log();

  // The resends caused no second Zabbix call; the late answer went nowhere.
  int calls = 0;
  for (const auto& r : zbx_->requests("trigger.get")) calls += r.params.find("\"60004\"") != std::string::npos;
  EXPECT_EQ(calls, 1) << daemon_.Log();
  EXPECT_GE(daemon_.Count("Dropped resent request ["), 2) << daemon_.Log();
  EXPECT_GE(daemon_.Count("Dropped request of a lost connection ["), 1) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("lost connection - try to re-connect [::default::] ..."), 1) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("error during reopen session"), 0) << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());
}

}  // namespace
}  // namespace relvane::e2e
