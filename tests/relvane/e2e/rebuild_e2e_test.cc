// Rebuilds while the daemon runs, seen through snmpd: signal 12, the two
// schedules, and snmpd going away and coming back.
#include <signal.h>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;

class E2ERebuild : public E2EFixture {
 protected:
  // One build of a schedule (interval: its key) fails: one line says so and
  // one says it succeeded again; nothing else repeats the error.
  void OneScheduledBuildFails(const char* interval, const std::string& recovered) {
    using relvane::testsupport::FakeFault;
    zbx_->setTriggers({Tagged("1", "1")});
    StartSnmpd();
    json conf = Config();
    conf["MappingTable"][interval] = 1;
    StartDaemon(conf);
    ASSERT_EQ(daemon_.Count("Mapping table build failed:"), 0) << daemon_.Log();
    zbx_->failNext("trigger.get", FakeFault::Error(-32500, "Application error.", "DB down"));
    ASSERT_TRUE(daemon_.WaitForCount(recovered, 1)) << daemon_.Log();
    EXPECT_EQ(daemon_.Count("Mapping table build failed: failed to handle response"), 1) << daemon_.Log();
    EXPECT_EQ(daemon_.Count("DB down"), 1) << daemon_.Log();
  }
};

auto sizeIs(std::size_t n) {
  return [n](const std::vector<Varbind>& vbs) { return vbs.size() == n; };
}

template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The tagged-trigger queries (base rebuilds) the fake has seen.
int taggedQueries(const FakeZabbix& zbx) {
  int n = 0;
  for (const auto& r : zbx.requests("trigger.get")) n += r.params.find("OIDSuffix") != std::string::npos;
  return n;
}

TEST_F(E2ERebuild, Signal12PicksUpChangedZabbixData) {
  std::vector<FakeTrigger> triggers = {Tagged("1", "1")};
  zbx_->setTriggers(triggers);
  StartSnmpd();
  StartDaemon(Config());
  ASSERT_EQ(Walk(kBase).size(), kTriggerObjects);
  EXPECT_TRUE(Walk(kProblemBase).empty());

  triggers.push_back(Tagged("2", "2"));
  triggers.back().value = 1;
  zbx_->setTriggers(triggers);
  daemon_.Signal(SIGUSR2);
  auto walk = WalkUntil(kBase, sizeIs(2 * kTriggerObjects));
  EXPECT_EQ(walk.size(), 2 * kTriggerObjects) << daemon_.Log();
  // The full rebuild includes the problem part.
  EXPECT_EQ(WalkUntil(kProblemBase, sizeIs(kProblemObjects)).size(), kProblemObjects) << daemon_.Log();
  EXPECT_EQ(zbx_->calls("hostgroup.get"), 2);
}

// Triggers that leave the table leave the query cache too: with ids that
// change every rebuild, the cache holds about what the last walks read,
// not every trigger ever read.
TEST_F(E2ERebuild, TriggersThatComeAndGoLeaveTheQueryCache) {
  constexpr int kPer = 100;
  constexpr int kRounds = 6;
  json conf = Config();
  conf["CacheLifeTime"] = 1;
  auto cacheLength = [&] {
    auto page = relvane::testing::RunProcess(
        {"curl", "-s", "--max-time", "20", "http://" + daemon_.httpListen() + "/debug/vars"});
    return json::parse(page.out)["Cache"]["Length"].get<int>();
  };
  int most = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<FakeTrigger> triggers;
    for (int i = 1; i <= kPer; ++i) triggers.push_back(Tagged(std::to_string(1000 * (r + 1) + i), std::to_string(i)));
    zbx_->setTriggers(triggers);
    const std::string first = std::to_string(1000 * (r + 1) + 1);
    if (r == 0) {
      StartSnmpd();
      StartDaemon(conf);
    } else {
      std::this_thread::sleep_for(1100ms);  // the last round's records outlive their lifetime
      daemon_.Signal(SIGUSR2);
    }
    auto walk = WalkUntil(kBase, [&](const std::vector<Varbind>& vbs) {
      for (const auto& v : vbs)
        if (v.oid == Join(kBase, 2, "1")) return v.value == first && vbs.size() == kPer * kTriggerObjects;
      return false;
    });
    ASSERT_EQ(walk.size(), kPer * kTriggerObjects) << daemon_.Log();
    most = std::max(most, cacheLength());
  }
  // Without the dropping it would hold every id ever read (600 here).
  EXPECT_LE(most, 2 * kPer + 20) << daemon_.Log();
}

TEST_F(E2ERebuild, Signal12IsIgnoredWhenManualRebuildIsOff) {
  zbx_->setTriggers({Tagged("1", "1")});
  StartSnmpd();
  json conf = Config();
  conf["MappingTable"]["AllowManualRebuild"] = false;
  StartDaemon(conf);
  ASSERT_EQ(zbx_->calls("hostgroup.get"), 1);

  zbx_->setTriggers({Tagged("1", "1"), Tagged("2", "2")});
  for (int i = 0; i < 3; ++i) daemon_.Signal(SIGUSR2);
  // Proving that nothing happens takes a while of nothing happening.
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(daemon_.Running()) << daemon_.Log();
    ASSERT_EQ(zbx_->calls("hostgroup.get"), 1);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Walk(kBase).size(), kTriggerObjects);
  EXPECT_TRUE(daemon_.Running());
}

// Signals that arrive while a rebuild runs: one is held, the others dropped.
TEST_F(E2ERebuild, Signal12DuringARebuildGivesOneMoreRebuild) {
  zbx_->setTriggers({Tagged("1", "1")});
  StartSnmpd();
  json conf = Config();
  conf["ZabbixAPI"]["Timeout"] = 2;
  StartDaemon(conf);
  ASSERT_EQ(zbx_->calls("hostgroup.get"), 1);

  // The first rebuild hangs in its host-group query until the API timeout.
  zbx_->failNext("hostgroup.get", relvane::testsupport::FakeFault::Stall());
  daemon_.Signal(SIGUSR2);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (zbx_->calls("hostgroup.get") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(zbx_->calls("hostgroup.get"), 2);
  for (int i = 0; i < 3; ++i) {
    daemon_.Signal(SIGUSR2);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(daemon_.WaitForCount("Can't get a list of hostgroups:", 1)) << daemon_.Log();
  deadline = std::chrono::steady_clock::now() + 20s;
  while (zbx_->calls("hostgroup.get") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(zbx_->calls("hostgroup.get"), 3);
  // And no more after it.
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(daemon_.Running()) << daemon_.Log();
    ASSERT_LE(zbx_->calls("hostgroup.get"), 3);
    std::this_thread::sleep_for(50ms);
  }
  zbx_->releaseStalls();
  EXPECT_EQ(Walk(kBase).size(), kTriggerObjects);
}

// The last problem resolved leaves the problem subtree at the next problem
// tick, with no base rebuild in between; after a base rebuild (signal 12)
// it stays empty, and the next problem comes back at its problem tick.
TEST_F(E2ERebuild, ResolvedProblemsLeaveAtTheNextProblemTick) {
  std::vector<FakeTrigger> triggers = {Tagged("1", "1"), Tagged("2", "2")};
  triggers[0].value = 1;
  zbx_->setTriggers(triggers);
  StartSnmpd();
  json conf = Config();
  conf["MappingTable"]["ProblemTriggerInterval"] = 1;
  StartDaemon(conf);
  ASSERT_EQ(Walk(kProblemBase).size(), kProblemObjects);

  triggers[0].value = 0;
  zbx_->setTriggers(triggers);
  auto walk = WalkUntil(kProblemBase, sizeIs(0));
  EXPECT_TRUE(walk.empty()) << daemon_.Log();
  EXPECT_EQ(zbx_->calls("hostgroup.get"), 1) << "a base rebuild ran";

  daemon_.Signal(SIGUSR2);
  ASSERT_TRUE(WaitUntil([&] { return zbx_->calls("hostgroup.get") >= 2; })) << daemon_.Log();
  EXPECT_EQ(WalkUntil(kProblemBase, sizeIs(0)).size(), 0u);
  EXPECT_EQ(Walk(kBase).size(), 2 * kTriggerObjects);

  triggers[1].value = 1;
  zbx_->setTriggers(triggers);
  walk = WalkUntil(kProblemBase, sizeIs(kProblemObjects));
  ASSERT_EQ(walk.size(), kProblemObjects) << daemon_.Log();
  EXPECT_EQ(walk[0], (Varbind{Join(kProblemBase, 2, "2"), "INTEGER", "2"}));
}

TEST_F(E2ERebuild, AFailedProblemTickIsLoggedOnce) {
  OneScheduledBuildFails("ProblemTriggerInterval", "The problem part build succeeded again after 1 failed builds in ");
}

TEST_F(E2ERebuild, AFailedBaseTickIsLoggedOnce) {
  OneScheduledBuildFails("RebuildInterval", "The mapping table build succeeded again after 1 failed builds in ");
}

// A rebuild whose host-group query fails keeps the host groups it had, so
// a Zabbix blip at rebuild time costs no host-group object until the next
// rebuild; an answer that really holds no host group empties the table.
TEST_F(E2ERebuild, FailedHostgroupQueryKeepsTheHostgroupTable) {
  using relvane::testsupport::FakeFault;
  zbx_->setHostGroups({{"2", "Linux servers"}});
  zbx_->setTriggers({Tagged("1", "1")});
  StartSnmpd();
  json conf = Config();
  conf["ZabbixAPI"]["Timeout"] = 2;
  conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}}});
  StartDaemon(conf);
  ASSERT_EQ(Walk(kHostgroupBase).size(), 9u) << daemon_.Log();

  struct Case {
    const char* name;
    FakeFault fault;
    const char* logged;
    std::size_t objectsAfter;
  };
  const Case cases[] = {
      {"api error", FakeFault::Error(-32500, "Application error.", "DB down"), "Can't get a list of hostgroups: ", 9},
      {"html 500", FakeFault::Raw(500, "text/html", "<html>oops</html>"), "Can't get a list of hostgroups: ", 9},
      {"timeout", FakeFault::Stall(), "Can't get a list of hostgroups: ", 9},
      {"connection dropped", FakeFault::StallBody(), "Can't get a list of hostgroups: ", 9},
      {"no results", FakeFault::Error(-32602, "Invalid params.", "No results were found matching the given search."),
       "Hostgroups not found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a full table, and from no build under way: the
    // fault must reach the case's own build. A manual build's end, handler
    // assignment included, is logged.
    const int rebuilt = daemon_.Count("Manual rebuild ");
    zbx_->setHostGroups({{"2", "Linux servers"}});
    daemon_.Signal(SIGUSR2);
    ASSERT_TRUE(daemon_.WaitForCount("Manual rebuild ", rebuilt + 1)) << daemon_.Log();
    ASSERT_EQ(WalkUntil(kHostgroupBase, sizeIs(9)).size(), 9u) << daemon_.Log();

    const int logged = daemon_.Count(c.logged);
    const int built = taggedQueries(*zbx_);
    zbx_->failNext("hostgroup.get", c.fault);
    daemon_.Signal(SIGUSR2);
    ASSERT_TRUE(daemon_.WaitForCount(c.logged, logged + 1)) << daemon_.Log();
    zbx_->releaseStalls();
    // The rebuild has gone on to the mapping table and its handlers.
    ASSERT_TRUE(WaitUntil([&] { return taggedQueries(*zbx_) > built; }));
    ASSERT_TRUE(daemon_.WaitForCount("Manual rebuild ", rebuilt + 2)) << daemon_.Log();
    EXPECT_EQ(Walk(kHostgroupBase).size(), c.objectsAfter) << daemon_.Log();
    EXPECT_EQ(Walk(kBase).size(), kTriggerObjects);
  }

  // An answer without any host group empties the table as well.
  zbx_->setHostGroups({});
  daemon_.Signal(SIGUSR2);
  EXPECT_TRUE(WalkUntil(kHostgroupBase, sizeIs(0)).empty()) << daemon_.Log();
  zbx_->setHostGroups({{"2", "Linux servers"}});
  daemon_.Signal(SIGUSR2);
  EXPECT_EQ(WalkUntil(kHostgroupBase, sizeIs(9)).size(), 9u) << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());
}

TEST_F(E2ERebuild, WalksWorkAgainAfterSnmpdRestarts) {
  zbx_->setHostGroups({{"2", "Linux servers"}});
  zbx_->setTriggers({Tagged("1", "1")});
  StartSnmpd();
  json conf = Config();
  conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}}});
  StartDaemon(conf);
  ASSERT_EQ(Walk(kBase).size(), kTriggerObjects);

  snmpd_.StopSnmpd(SIGKILL);
  StartSnmpd();
  EXPECT_EQ(WalkUntil(kBase, sizeIs(kTriggerObjects), 40s).size(), kTriggerObjects) << daemon_.Log();
  EXPECT_EQ(WalkUntil(kHostgroupBase, sizeIs(9), 20s).size(), 9u) << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());
}

}  // namespace
}  // namespace relvane::e2e
