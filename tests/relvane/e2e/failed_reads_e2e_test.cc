// What a manager is told while relvane cannot know the answer: values that
// Zabbix fails to give, a first build that is slow or fails. Each is an
// error to the manager (genErr), never a value, "no such object" or the end
// of a table; once Zabbix answers, walks are whole again.
#include <signal.h>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;
using relvane::testsupport::FakeFault;

class E2EFailedReads : public E2EFixture {
 protected:
  // Thirty triggers: 30 * kTriggerObjects objects under the default base.
  void SetUpTriggers() {
    std::vector<FakeTrigger> triggers;
    for (int i = 1; i <= 30; ++i) triggers.push_back(Tagged(std::to_string(70000 + i), std::to_string(i)));
    zbx_->setTriggers(triggers);
  }
  // The tools' way of saying the agent answered genErr.
  static bool IsGenErr(const ProcessResult& r) {
    return r.exitCode != 0 && (r.out + r.err).find("genError") != std::string::npos;
  }
  static std::string Shown(const ProcessResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nout:\n" + r.out + "\nerr:\n" + r.err;
  }
  std::vector<std::string> OneTry() const { return {"-t", "20", "-r", "0"}; }
};

TEST_F(E2EFailedReads, ZabbixFailingWhileAWalkNeedsValues) {
  SetUpTriggers();
  snmpd_.setAgentXTimeout(15);
  StartSnmpd();
  json conf = Config();
  conf["CacheLifeTime"] = 0;
  conf["ZabbixAPI"]["Timeout"] = 2;
  StartDaemon(conf);
  ASSERT_EQ(Walk(kBase).size(), 30 * kTriggerObjects) << daemon_.Log();

  struct Case {
    const char* name;
    FakeFault fault;
  };
  const Case cases[] = {
      {"API error", FakeFault::Error(-32500, "Application error.", "SQL statement execution has failed.")},
      {"HTTP 500", FakeFault::Raw(500, "text/html", "<html>Internal Server Error</html>")},
      {"time out", FakeFault::Stall()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zbx_->failNext("trigger.get", c.fault, 100000);
    for (const char* tool : {"snmpwalk", "snmpbulkwalk"}) {
      auto r = snmpd_.Tool(tool, OneTry(), {kBase});
      EXPECT_TRUE(IsGenErr(r)) << tool << "\n" << Shown(r);
      EXPECT_EQ(r.out.find("No more variables"), std::string::npos) << tool;
    }
    auto get = snmpd_.Get({Join(kBase, 3, "7")}, OneTry());
    EXPECT_TRUE(IsGenErr(get)) << Shown(get);
    EXPECT_EQ(get.out.find("No Such Object"), std::string::npos) << Shown(get);
    // The OID-suffix column needs no Zabbix and still answers.
    EXPECT_EQ(Get({Join(kBase, 1, "7")}), (std::vector<Varbind>{{Join(kBase, 1, "7"), "INTEGER", "7"}}));

    zbx_->clearFaults();
    zbx_->releaseStalls();
    EXPECT_EQ(Walk(kBase).size(), 30 * kTriggerObjects) << daemon_.Log();
  }
  EXPECT_TRUE(daemon_.Running());
}

// While the first build runs, the subtrees are registered but nothing is
// known: an error, never a NULL value or an empty subtree; one warning per
// subtree, not per request. Afterwards the whole table is served.
TEST_F(E2EFailedReads, RequestsDuringASlowFirstBuild) {
  SetUpTriggers();
  zbx_->delayNext("trigger.get", 8s);  // the first build's tagged-trigger query
  StartSnmpd();
  json conf = Config();
  conf["ZabbixAPI"]["Timeout"] = 20;
  ASSERT_TRUE(daemon_.Start(conf.dump(2)));
  ASSERT_TRUE(daemon_.WaitForLine("Connected to snmpd")) << daemon_.Log();

  auto get = snmpd_.Get({Join(kBase, 3, "7")}, OneTry());
  EXPECT_TRUE(IsGenErr(get)) << Shown(get);
  EXPECT_EQ(get.out.find("NULL"), std::string::npos) << Shown(get);
  auto suffix = snmpd_.Get({Join(kBase, 1, "7")}, OneTry());
  EXPECT_TRUE(IsGenErr(suffix)) << Shown(suffix);
  for (const char* root : {kBase, kProblemBase, kHostgroupBase}) {
    auto walk = snmpd_.Tool("snmpwalk", OneTry(), {root});
    EXPECT_TRUE(IsGenErr(walk)) << root << "\n" << Shown(walk);
  }
  EXPECT_FALSE(daemon_.Count("Ready") > 0) << "the build ended before the requests; nothing was shown";

  ASSERT_TRUE(daemon_.WaitReady()) << daemon_.Log();
  EXPECT_EQ(Walk(kBase).size(), 30 * kTriggerObjects) << daemon_.Log();
  EXPECT_LE(daemon_.Count("warning: no handler for session"), 4) << daemon_.Log();  // one per subtree
}

// A first build that fails twice: retried after 5 s, then 10 s, and served
// completely after the third try, with no signal and no rebuild schedule.
TEST_F(E2EFailedReads, AFailedFirstBuildIsRetriedSoon) {
  SetUpTriggers();
  zbx_->failNext("trigger.get", FakeFault::Error(-32500, "Application error.", "Database is down."), 2);
  StartSnmpd();
  json conf = Config();  // no rebuild schedule at all
  StartDaemon(conf);
  EXPECT_EQ(daemon_.Count("Retrying the mapping table build in 5s"), 1) << daemon_.Log();
  auto early = snmpd_.Tool("snmpwalk", OneTry(), {kBase});
  EXPECT_TRUE(IsGenErr(early)) << Shown(early);

  ASSERT_TRUE(daemon_.WaitForLine("Retrying the mapping table build in 10s", 30s)) << daemon_.Log();
  auto walk = WalkUntil(kBase, [](const std::vector<Varbind>& v) { return v.size() == 30 * kTriggerObjects; }, 40s);
  EXPECT_EQ(walk.size(), 30 * kTriggerObjects) << daemon_.Log();
  // The first failure in full, the repeat within 5 minutes not, and one
  // line on recovery.
  EXPECT_EQ(daemon_.Count("Mapping table build failed:"), 1) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("The mapping table build succeeded again after 2 failed builds in "), 1) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("Retrying the mapping table build"), 2) << daemon_.Log();
  // The problem part came with the successful try.
  EXPECT_TRUE(WalkUntil(kProblemBase, [](const std::vector<Varbind>& v) { return v.empty(); }).empty());
}

}  // namespace
}  // namespace relvane::e2e
