// The daemon binary against the fake Zabbix of every supported release, 5.4
// to 8.0 and one past the newest known, through one real snmpd: it logs in,
// serves the triggers and counts the problems of each host group from the
// host groups of the triggers, which each release hands out differently.
#include <fmt/format.h>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

class E2EVersionMatrix : public E2EFixture {};

TEST_F(E2EVersionMatrix, LoginTriggerWalkAndHostGroupCounts) {
  struct Release {
    const char* version;
    const char* groupSelect;  // how the triggers' host groups are asked for
    bool newer;               // above the newest known (8.0)
  };
  const Release releases[] = {
      {"5.4.0", "selectGroups", false},     {"6.0.0", "selectGroups", false},     {"6.2.0", "selectHostGroups", false},
      {"6.4.0", "selectHostGroups", false}, {"7.0.0", "selectHostGroups", false}, {"7.2.0", "selectHostGroups", false},
      {"7.2.5", "selectHostGroups", false}, {"7.4.0", "selectHostGroups", false}, {"8.0.0", "selectHostGroups", false},
      {"9.0.0", "selectHostGroups", true}};

  zbx_->setHostGroups({{"2", "Linux servers"}, {"4", "Databases"}});
  // A high problem in "Linux servers", a disaster trigger that is OK in
  // both groups, a warning problem in "Databases".
  FakeTrigger high = Tagged("31", "1");
  high.value = 1;
  high.priority = 4;
  high.groupids = {"2"};
  FakeTrigger ok = Tagged("32", "2");
  ok.priority = 5;
  ok.groupids = {"2", "4"};
  FakeTrigger warning = Tagged("33", "3");
  warning.value = 1;
  warning.priority = 2;
  warning.groupids = {"4"};
  zbx_->setTriggers({high, ok, warning});
  StartSnmpd();
  json conf = Config();
  conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}},
                                                       {{"name", "Databases"}, {"oidsuffix", "2"}}});

  auto integer = [](const std::string& oid, int v) { return Varbind{oid, "INTEGER", std::to_string(v)}; };
  // Fields 4 to 9: the problems by severity, disaster first.
  auto counts = [&](const std::string& suffix, std::vector<int> bySeverity) {
    std::vector<Varbind> out;
    for (int i = 0; i < 6; ++i)
      out.push_back(Varbind{Join(kHostgroupBase, 4 + i, suffix), "Gauge32", std::to_string(bySeverity[i])});
    return out;
  };
  std::vector<Varbind> wantCounts = counts("1", {0, 1, 0, 0, 0, 0});
  for (auto& v : counts("2", {0, 0, 0, 1, 0, 0})) wantCounts.push_back(v);
  std::vector<std::string> countOIDs;
  for (const auto& v : wantCounts) countOIDs.push_back(v.oid);

  for (const Release& rel : releases) {
    SCOPED_TRACE(rel.version);
    zbx_->setVersion(rel.version);
    zbx_->clearRecords();
    StartDaemon(conf);
    if (HasFatalFailure()) return;
    EXPECT_EQ(daemon_.Count(std::string("Connected to Zabbix API v") + rel.version), 1) << daemon_.Log();
    EXPECT_EQ(daemon_.Count(fmt::format("Zabbix API v{} is newer than the newest known (8.0): using the 8.0 rules",
                                        rel.version)),
              rel.newer ? 1 : 0)
        << daemon_.Log();
    EXPECT_EQ(zbx_->calls("user.login"), 1);

    // The triggers: every field of each of the three.
    auto walk = Walk(kBase);
    EXPECT_EQ(walk.size(), 3 * kTriggerObjects) << daemon_.Log();
    EXPECT_EQ(Get({Join(kBase, 4, "3")}), (std::vector<Varbind>{{Join(kBase, 4, "3"), "STRING", "Trigger 33"}}));
    EXPECT_EQ(Get({Join(kBase, 8, "1")}), std::vector<Varbind>{integer(Join(kBase, 8, "1"), 1)});

    // The counts come from the host groups of each trigger of the group.
    EXPECT_EQ(Get(countOIDs), wantCounts) << daemon_.Log();
    bool askedGroups = false;
    for (const auto& r : zbx_->requests("trigger.get")) {
      if (r.params.find("\"group\":") == std::string::npos) continue;
      askedGroups = true;
      EXPECT_NE(r.params.find(fmt::format("\"{}\":", rel.groupSelect)), std::string::npos) << r.params;
    }
    EXPECT_TRUE(askedGroups);
    daemon_.Stop();
  }
}

}  // namespace
}  // namespace relvane::e2e
