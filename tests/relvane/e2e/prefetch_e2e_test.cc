// The batched trigger prefetch in the running daemon: an snmpwalk through a
// real snmpd costs a handful of "trigger.get" calls, serves the values of
// the query by id, and the status page shows the setting.
#include <map>
#include <nlohmann/json.hpp>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

class E2EPrefetch : public E2EFixture {};

TEST_F(E2EPrefetch, WalkFetchesInBatches) {
  constexpr int kCount = 60;
  std::vector<FakeTrigger> triggers;
  for (int i = 1; i <= kCount; ++i) triggers.push_back(Tagged(std::to_string(40000 + i), std::to_string(i)));
  zbx_->setTriggers(triggers);
  StartSnmpd();
  json conf = Config();
  conf["ZabbixAPI"]["PrefetchBatch"] = 25;
  conf["CacheLifeTime"] = 600;  // the walk must not outlast it on a slow machine
  StartDaemon(conf);
  zbx_->clearRecords();

  auto walk = Walk(kBase);
  ASSERT_EQ(walk.size(), kTriggerObjects * kCount) << daemon_.Log();
  // 60 triggers in batches of at most 25: 25 + 25 + 10.
  auto calls = zbx_->requests("trigger.get");
  std::string asked;  // what each call asked for, should the count be off
  for (const auto& c : calls) asked += c.params + "\n";
  ASSERT_EQ(calls.size(), 3u) << asked << daemon_.Log();
  for (const auto& c : calls) EXPECT_EQ(c.params.find("\"limit\""), std::string::npos) << c.params;
  std::map<std::string, std::string> values;
  for (const auto& v : walk) values[v.oid] = v.value;
  EXPECT_EQ(values[Join(kBase, 4, "17")], "Trigger 40017");
  EXPECT_EQ(values[Join(kBase, 10, "60")], "host40060");
  EXPECT_EQ(values[Join(kBase, 2, "1")], "40001");

  auto page = relvane::testing::RunProcess(
      {"curl", "-s", "--max-time", "20", "http://" + daemon_.httpListen() + "/debug/vars"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  auto vars = json::parse(page.out);
  EXPECT_EQ(vars["Configuration"]["ZabbixAPI"]["PrefetchBatch"], 25) << page.out;
}

}  // namespace
}  // namespace relvane::e2e
