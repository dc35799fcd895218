#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/handler_fixture.h"
#include "support/sample_triggers.h"
#include "relvane/values/hostgroup_values.h"
#include "relvane/values/trigger_values.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

zabbix::Trigger member(std::string id, std::int64_t value, std::int64_t severity,
                       std::vector<std::string> groups = {"10"}) {
  zabbix::Trigger t;
  t.TriggerID = std::move(id);
  t.AlarmState = value;
  t.Severity = severity;
  t.Description = "from group query";
  for (auto& g : groups) t.HostGroups.push_back({std::move(g)});
  return t;
}

const char* const kParams[] = {"groupid", "name",    "disaster",    "high",
                               "average", "warning", "information", "notClassified"};

class HostGroupHandler : public testing::HandlerFixture {
 protected:
  void SetUp() override {
    HandlerFixture::SetUp();
    hostgroups.Replace(HostgroupTable::Build({{"G", "10"}, {"Other", "11"}}, {{"G", "1"}}));
  }
  // Every param of the group in one request.
  std::map<std::string, Value> all(const std::string& group, const std::string& tx) {
    std::map<std::string, Value> out;
    for (const char* p : kParams) out[p] = createHGHandler(ctx, group, p)(tx);
    return out;
  }
};

TEST_F(HostGroupHandler, CountsPerSeverity) {
  groupAnswer = std::vector<zabbix::Trigger>{
      member("1", 1, 4),                // high
      member("2", 0, 4),                // not in problem
      member("3", 1, 3, {"11"}),        // another group only
      member("4", 1, 5, {"11", "10"}),  // disaster, group found second
      member("5", 1, 0),                // not classified
      member("6", 1, 1), member("7", 1, 1),  // information twice
      member("8", 2, 2),                // value other than 1 is not counted
      member("9", 1, 6), member("10", 1, -1), member("11", 1, 1LL << 40),  // out of range: ignored
  };
  auto v = all("G", "1.1");
  EXPECT_EQ(v["groupid"].asInteger(), 10);
  EXPECT_EQ(v["name"].asText(), "G");
  EXPECT_EQ(v["disaster"].asGauge32(), 1);
  EXPECT_EQ(v["high"].asGauge32(), 1);
  EXPECT_EQ(v["average"].asGauge32(), 0);
  EXPECT_EQ(v["warning"].asGauge32(), 0);
  EXPECT_EQ(v["information"].asGauge32(), 2);
  EXPECT_EQ(v["notClassified"].asGauge32(), 1);

  ASSERT_EQ(groupCalls.size(), 1u);
  EXPECT_TRUE(groupCalls[0].countUnknown);
  EXPECT_EQ(groupCalls[0].ackStatus, "unacknowledged");
  EXPECT_EQ(groupCalls[0].group, "G");

  std::vector<std::string> want = {"<- API [g:G,p:groupid]\n"};
  for (int i = 1; i < 8; ++i) want.push_back(std::string("<- transactionCache [g:G,p:") + kParams[i] + "]\n");
  EXPECT_EQ(log.lines(), want);

  // The next request within the lifetime comes from the query cache.
  log.clear();
  clock.advance(30s);
  EXPECT_EQ(createHGHandler(ctx, "G", "high")("1.2").asGauge32(), 1);
  EXPECT_EQ(createHGHandler(ctx, "G", "disaster")("1.2").asGauge32(), 1);
  EXPECT_EQ(groupCalls.size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"<- queryCache [g:G,p:high]\n",
                                                   "<- transactionCache [g:G,p:disaster]\n"}));
}

TEST_F(HostGroupHandler, UnknownParam) {
  Value v = createHGHandler(ctx, "G", "NotClassified")("1.1");
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(v.asError().text(), "unknown param 'NotClassified'");
}

TEST_F(HostGroupHandler, NoResultsIsAnEmptyGroup) {
  groupAnswer = fail(Error("No results were found matching the given search parameters", ErrorKind::kNotFound).annotate("api error"));
  auto v = all("G", "1.1");
  for (int i = 2; i < 8; ++i) EXPECT_EQ(v[kParams[i]].asGauge32(), 0) << kParams[i];
  EXPECT_EQ(v["groupid"].asInteger(), 10);
  EXPECT_EQ(groupCalls.size(), 1u);  // and cached like any answer
}

TEST_F(HostGroupHandler, GroupMissingFromTable) {
  groupAnswer = std::vector<zabbix::Trigger>{member("1", 1, 4, {""})};
  auto v = all("Gone", "1.1");
  ASSERT_TRUE(v["groupid"].isError());
  EXPECT_EQ(v["groupid"].asError().kind(), ErrorKind::kConversion);
  EXPECT_EQ(v["name"].asText(), "Gone");
  for (int i = 2; i < 8; ++i) EXPECT_EQ(v[kParams[i]].asGauge32(), 0) << kParams[i];
}

TEST_F(HostGroupHandler, APIErrorIsNotCached) {
  groupAnswer = fail(Error("connection refused"));
  Value a = createHGHandler(ctx, "G", "high")("1.1");
  Value b = createHGHandler(ctx, "G", "name")("1.1");
  ASSERT_TRUE(a.isError());
  EXPECT_EQ(a.asError().text(), "error while getting triggers data for group 'G': connection refused");
  ASSERT_TRUE(b.isError());
  EXPECT_EQ(groupCalls.size(), 2u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"<- API [g:G,p:high]\n", "<- API [g:G,p:name]\n"}));
  EXPECT_EQ(queryCache.Length(), 0u);
}

TEST_F(HostGroupHandler, NullStatisticsInTransactionCache) {
  transactionCache.Push("1.1", "G", HGStatRef{});
  Value v = createHGHandler(ctx, "G", "high")("1.1");
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(v.asError().text(), "error while getting triggers data for group 'G'");
  EXPECT_TRUE(groupCalls.empty());
}

// Records of mapped triggers from the group query serve the state fields of
// trigger objects until they go stale; the fields that query does not carry
// right (hosts, expanded texts) still come from the query by id. Unmapped
// triggers are not cached.
TEST_F(HostGroupHandler, MappedTriggersFeedTheQueryCache) {
  zabbix::Trigger tagged = testsupport::taggedTrigger("100", "1");
  tagged.Hosts = {{"5", "web1"}};
  tagged.Description = "full record";
  table.Rebuild({tagged}, {}, "1.3");
  addTrigger(tagged);
  groupAnswer = std::vector<zabbix::Trigger>{member("100", 1, 4), member("200", 1, 4)};

  auto s = getHGStat(ctx, "G");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Alarms[4], 2);
  EXPECT_FALSE(queryCache.GetTrigger("100"));  // not a complete record
  EXPECT_TRUE(queryCache.LookupTrigger("100", true).record);
  EXPECT_FALSE(queryCache.LookupTrigger("200", true).record);

  log.clear();
  EXPECT_EQ(createTriggerHandler(ctx, "100", "priority")("2.1").asInteger(), 4);
  EXPECT_EQ(createTriggerHandler(ctx, "100", "value")("2.1").asInteger(), 1);
  EXPECT_TRUE(triggerCalls.empty());
  EXPECT_EQ(createTriggerHandler(ctx, "100", "description")("2.1").asText(), "full record");
  EXPECT_EQ(createTriggerHandler(ctx, "100", "hostname")("2.1").asText(), "web1");
  EXPECT_EQ(triggerCalls.size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "<- queryCache [t:100,p:priority]\n",
                             "<- transactionCache [t:100,p:value]\n",
                             "<- API [t:100,p:description]\n",
                             "<- transactionCache [t:100,p:hostname]\n",
                         }));

  // The complete record now in the query cache is not displaced by the next
  // group query while it is fresh.
  ASSERT_TRUE(getHGStat(ctx, "G"));
  EXPECT_EQ(createTriggerHandler(ctx, "100", "hostname")("2.2").asText(), "web1");
  EXPECT_EQ(triggerCalls.size(), 1u);
}

// A group named like a trigger id: neither value serves the other.
TEST_F(HostGroupHandler, GroupNamedLikeATrigger) {
  hostgroups.Replace(HostgroupTable::Build({{"100", "10"}}, {}));
  zabbix::Trigger t;
  t.TriggerID = "100";
  t.Description = "trigger";
  addTrigger(t);
  groupAnswer = std::vector<zabbix::Trigger>{member("1", 1, 2)};
  EXPECT_EQ(createTriggerHandler(ctx, "100", "description")("1.1").asText(), "trigger");
  EXPECT_EQ(createHGHandler(ctx, "100", "warning")("1.1").asGauge32(), 1);
  EXPECT_EQ(createTriggerHandler(ctx, "100", "description")("1.2").asText(), "trigger");
  EXPECT_EQ(createHGHandler(ctx, "100", "name")("1.2").asText(), "100");
  EXPECT_EQ(triggerCalls.size(), 1u);
  EXPECT_EQ(groupCalls.size(), 1u);
}

// Handlers of several sessions at once while the tables are rebuilt: every
// answer is right, and the shared structures hold (run under TSan).
TEST_F(HostGroupHandler, ConcurrentSessionsDuringRebuilds) {
  zabbix::Trigger tagged = testsupport::taggedTrigger("100", "1");
  tagged.Description = "d";
  addTrigger(tagged);
  zabbix::Trigger fromGroup = member("100", 1, 4);
  fromGroup.Description = "d";  // it feeds the query cache too
  groupAnswer = std::vector<zabbix::Trigger>{fromGroup};
  table.Rebuild({tagged}, {}, "1.3");

  std::atomic<bool> stop{false};
  std::thread rebuilder([&] {
    while (!stop.load()) {
      table.Rebuild({tagged}, {}, "1.3");
      hostgroups.Replace(HostgroupTable::Build({{"G", "10"}}, {{"G", "1"}}));
    }
  });
  std::vector<std::thread> sessions;
  for (int s = 0; s < 3; ++s) {
    sessions.emplace_back([&, s] {
      auto high = createHGHandler(ctx, "G", "high");
      auto desc = createTriggerHandler(ctx, "100", "description");
      for (int tx = 0; tx < 300; ++tx) {
        std::string key = std::to_string(s) + "." + std::to_string(tx);
        Value h = high(key);
        Value d = desc(key);
        ASSERT_TRUE(h.isGauge32());
        EXPECT_EQ(h.asGauge32(), 1u);
        ASSERT_TRUE(d.isText());
        EXPECT_EQ(d.asText(), "d");
      }
    });
  }
  for (auto& t : sessions) t.join();
  stop = true;
  rebuilder.join();
  auto qs = queryCache.GetCacheStat();
  EXPECT_GT(qs.hits + transactionCache.GetCacheStat().hits, 0u);
}

TEST(HostgroupTable, BuildAndReplace) {
  HostgroupTable table;
  EXPECT_TRUE(table.Get()->empty());
  auto before = table.Get();
  table.Replace(HostgroupTable::Build({{"Linux", "2"}, {"linux servers", "3"}},
                                      {{"Linux", "7"}, {"Linux servers", "8"}}));
  auto now = table.Get();
  ASSERT_EQ(now->size(), 2u);
  EXPECT_EQ(now->at("Linux").ID, "2");
  EXPECT_EQ(now->at("Linux").OIDSuffix, "7");
  EXPECT_EQ(now->at("linux servers").OIDSuffix, "");  // exact names only
  EXPECT_TRUE(before->empty());                        // readers keep what they took
  table.Replace({});
  EXPECT_TRUE(table.Get()->empty());
}

}  // namespace
}  // namespace relvane
