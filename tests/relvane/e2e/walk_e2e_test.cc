// Walks that must not be cut short: suffixes with leading zeros, triggers
// deleted in Zabbix between rebuilds, and a Zabbix that does not answer.
#include <chrono>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;
using relvane::testsupport::FakeFault;

class E2EWalk : public E2EFixture {};

std::vector<std::string> fieldOids(const std::string& base, const std::vector<std::string>& suffixes, int from = 1,
                                   int to = 12) {
  std::vector<std::string> out;
  for (int f = from; f <= to; ++f) {
    for (const auto& s : suffixes) out.push_back(Join(base, f, s));
  }
  return out;
}

std::string curl(const std::string& url) {
  auto r = relvane::testing::RunProcess({"curl", "-s", "--max-time", "20", url});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST_F(E2EWalk, LeadingZeroSuffixesAreServedUnderTheirNumbers) {
  zbx_->setHostGroups({{"2", "Linux servers"}});
  zbx_->setTriggers({Tagged("30001", "2", "net"), Tagged("30002", "007", "net"), Tagged("30003", "5", "net")});
  StartSnmpd();
  json conf = Config();
  conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "03"}}});
  conf["SNMP"]["OIDSuffixTrapsEnabled"] = true;
  StartDaemon(conf);

  // All three triggers, 30 objects, in numeric order: 2, 5, 7 for every field.
  auto walk = Walk(kGroupBase);
  EXPECT_EQ(Oids(walk), fieldOids(kGroupBase, {"2", "5", "7"})) << daemon_.Log();
  EXPECT_EQ(Oids(BulkWalk(kGroupBase)), fieldOids(kGroupBase, {"2", "5", "7"}));
  EXPECT_EQ(Get({Join(kGroupBase, 4, "7"), Join(kGroupBase, 1, "7"), Join(kGroupBase, 2, "7")}),
            (std::vector<Varbind>{{Join(kGroupBase, 4, "7"), "STRING", "Trigger 30002"},
                                  {Join(kGroupBase, 1, "7"), "INTEGER", "7"},
                                  {Join(kGroupBase, 2, "7"), "INTEGER", "30002"}}));

  // The mapping table keeps the suffix as tagged.
  std::string table = curl("http://" + daemon_.httpListen() + "/debug/maptable");
  EXPECT_NE(table.find(std::string(kGroupBase) + ".X.007\""), std::string::npos) << table;
  EXPECT_EQ(table.find(std::string(kGroupBase) + ".X.7\""), std::string::npos) << table;

  // Polled and trapped OIDs agree.
  EXPECT_EQ(relvane::testing::RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                          "http://" + daemon_.httpListen() + "/trap?triggerid=30002"})
                .out,
            "200");
  EXPECT_TRUE(snmpd_.WaitForTrap(std::string(kGroupBase) + ".4.7 ")) << snmpd_.trapLog() << daemon_.Log();
  EXPECT_EQ(snmpd_.trapLog().find(".007"), std::string::npos) << snmpd_.trapLog();

  // The host group configured with suffix 03 answers under .N.3.
  auto groups = Walk(kHostgroupBase);
  EXPECT_EQ(Oids(groups), fieldOids(kHostgroupBase, {"3"}, 1, 9));
  ASSERT_EQ(groups.size(), 9u);
  EXPECT_EQ(groups[0], (Varbind{Join(kHostgroupBase, 1, "3"), "INTEGER", "3"}));
  EXPECT_EQ(groups[2], (Varbind{Join(kHostgroupBase, 3, "3"), "STRING", "Linux servers"}));
}

// 007 and 7 in one group land on the same objects: one answers, and walks
// see each OID once.
TEST_F(E2EWalk, SuffixesEqualAsNumbersShareTheirObjects) {
  zbx_->setTriggers({Tagged("31001", "007", "net"), Tagged("31002", "7", "net"), Tagged("31003", "8", "net")});
  StartSnmpd();
  StartDaemon(Config());
  EXPECT_EQ(Oids(Walk(kGroupBase)), fieldOids(kGroupBase, {"7", "8"})) << daemon_.Log();
  auto got = Get({Join(kGroupBase, 2, "7")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].value == "31001" || got[0].value == "31002") << got[0];
}

TEST_F(E2EWalk, StepsOverTriggersDeletedInZabbix) {
  std::vector<FakeTrigger> triggers;
  for (int i = 1; i <= 5; ++i) triggers.push_back(Tagged("4000" + std::to_string(i), std::to_string(i)));
  zbx_->setTriggers(triggers);
  StartSnmpd();
  json conf = Config();
  conf["CacheLifeTime"] = 0;
  StartDaemon(conf);
  ASSERT_EQ(Walk(kBase).size(), 5 * kTriggerObjects);

  // Deleted from Zabbix; the daemon has not rebuilt its table since.
  triggers.erase(triggers.begin() + 2);
  zbx_->setTriggers(triggers);
  auto want = fieldOids(kBase, {"1", "2", "3", "4", "5"}, 1, 1);
  for (const auto& oid : fieldOids(kBase, {"1", "2", "4", "5"}, 2, 12)) want.push_back(oid);
  EXPECT_EQ(Oids(Walk(kBase)), want) << daemon_.Log();
  EXPECT_EQ(Oids(BulkWalk(kBase)), want);
  EXPECT_GE(daemon_.Count("trigger '40003' not found"), 9);
  EXPECT_EQ(daemon_.Count("trigger '40001' not found"), 0);

  // A Get of the gone trigger's objects answers noSuchObject; its field 1 needs no Zabbix.
  EXPECT_EQ(Get({Join(kBase, 4, "3"), Join(kBase, 1, "3")}),
            (std::vector<Varbind>{{Join(kBase, 4, "3"), "", kNoSuchObject}, {Join(kBase, 1, "3"), "INTEGER", "3"}}));
}

// A Zabbix that is gone or does not answer fails the walk step with an error
// (genErr) within the API timeout plus a margin: no scan of the subtree, and
// never an end of the subtree that would end the walk as if it were whole.
TEST_F(E2EWalk, StepFailsWhenZabbixFails) {
  constexpr int kTimeout = 2;
  std::vector<FakeTrigger> triggers;
  for (int i = 1; i <= 5; ++i) triggers.push_back(Tagged("5000" + std::to_string(i), std::to_string(i)));
  zbx_->setTriggers(triggers);
  // snmpd must wait for the subagent longer than the API timeout.
  snmpd_.setAgentXTimeout(kTimeout + 8);
  StartSnmpd();
  json conf = Config();
  conf["CacheLifeTime"] = 0;
  conf["ZabbixAPI"]["Timeout"] = kTimeout;
  StartDaemon(conf);

  auto step = [&] {
    // From the last field-1 object the next one is field 2 of suffix 1, which needs Zabbix.
    auto start = std::chrono::steady_clock::now();
    auto r = snmpd_.GetNext({Join(kBase, 1, "5")}, {"-t", std::to_string(kTimeout + 15), "-r", "0"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(kTimeout + 6)) << r.out << r.err;
    return r.exitCode != 0 && (r.out + r.err).find("genError") != std::string::npos;
  };

  // Stalled: the request hangs until the API timeout.
  zbx_->failNext("trigger.get", FakeFault::Stall(), 1000);
  EXPECT_TRUE(step()) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("Operation timed out"), 1) << daemon_.Log();
  zbx_->releaseStalls();

  // Gone: nothing listens on its port.
  zbx_.reset();
  EXPECT_TRUE(step()) << daemon_.Log();
  // Field 1 objects need no Zabbix and still answer.
  EXPECT_EQ(Get({Join(kBase, 1, "4")}), (std::vector<Varbind>{{Join(kBase, 1, "4"), "INTEGER", "4"}}));
  EXPECT_TRUE(daemon_.Running());
}

}  // namespace
}  // namespace relvane::e2e
