// The value handlers against the fake Zabbix server through the real client:
// how many API calls SNMP requests cost.
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "relvane/values/hostgroup_values.h"
#include "relvane/values/trigger_values.h"
#include "support/fake_zabbix.h"
#include "support/sample_triggers.h"
#include "zabbix/conn.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeFault;
using testsupport::FakeTrigger;
using testsupport::FakeZabbix;

class HandlersWithZabbix : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeTrigger t;
    t.triggerid = "100";
    t.description = "Disk full on {HOST.NAME}";
    t.expression = "last(/web1/vfs.fs.size)>90";
    t.value = 1;
    t.priority = 4;
    t.lastchange = 1700000000;
    t.tags = {{"OIDSuffix", "7"}};
    t.hosts = {{"10", "web1"}, {"11", "db1"}};
    t.groupids = {"2"};
    FakeTrigger other = t;
    other.triggerid = "200";
    other.priority = 2;
    other.tags = {};
    fake.setTriggers({t, other});
    fake.setHostGroups({{"2", "Linux servers"}});

    auto c = zabbix::Connection::NewConnection(fake.url(), "Admin", "zabbix", 10s);
    ASSERT_TRUE(c) << c.error().text();
    conn = std::move(*c);
    connectHandlers(ctx, *conn);
    hostgroups.Replace(HostgroupTable::Build({{"Linux servers", "2"}}, {{"Linux servers", "1"}}));
    fake.clearRecords();
  }

  FakeZabbix fake;
  std::unique_ptr<zabbix::Connection> conn;
  testing::FakeClock clock;
  QCache queryCache{60s, clock.fn()};
  TCache transactionCache{2};
  MappingTable table;
  HostgroupTable hostgroups;
  HandlerContext ctx{queryCache, transactionCache, table, hostgroups, false, "all", {}, {}};
};

TEST_F(HandlersWithZabbix, OneTriggerCallPerRequestAndNoneWithinLifetime) {
  auto desc = createTriggerHandler(ctx, "100", "description");
  auto prio = createTriggerHandler(ctx, "100", "priority");
  auto host = createTriggerHandler(ctx, "100", "hostname");

  EXPECT_EQ(desc("5.1").asText(), "Disk full on web1");
  EXPECT_EQ(prio("5.1").asInteger(), 4);
  EXPECT_EQ(host("5.1").asText(), "web1,db1");
  EXPECT_EQ(fake.calls("trigger.get"), 1);

  clock.advance(59s);
  EXPECT_EQ(prio("5.2").asInteger(), 4);
  EXPECT_EQ(host("5.2").asText(), "web1,db1");
  EXPECT_EQ(fake.calls("trigger.get"), 1);

  clock.advance(1s);
  EXPECT_EQ(desc("5.3").asText(), "Disk full on web1");
  EXPECT_EQ(fake.calls("trigger.get"), 2);
}

TEST_F(HandlersWithZabbix, DeletedTriggerAsksAgainForEveryObject) {
  auto desc = createTriggerHandler(ctx, "999", "description");
  auto prio = createTriggerHandler(ctx, "999", "priority");
  Value a = desc("5.1");
  Value b = prio("5.1");
  ASSERT_TRUE(a.isError());
  EXPECT_EQ(a.asError().text(), "error while getting trigger '999' data from api: trigger '999' not found");
  EXPECT_EQ(a.asError().kind(), ErrorKind::kNotFound);
  ASSERT_TRUE(b.isError());
  EXPECT_EQ(fake.calls("trigger.get"), 2);
}

TEST_F(HandlersWithZabbix, GroupStatisticsOneCallAndMappedRecordsReused) {
  table.Rebuild({testsupport::taggedTrigger("100", "7")}, {}, "1.3");
  const char* params[] = {"groupid", "name",    "disaster",    "high",
                          "average", "warning", "information", "notClassified"};
  std::map<std::string, Value> v;
  for (const char* p : params) v[p] = createHGHandler(ctx, "Linux servers", p)("6.1");
  EXPECT_EQ(fake.calls("trigger.get"), 1);
  EXPECT_EQ(v["groupid"].asInteger(), 2);
  EXPECT_EQ(v["name"].asText(), "Linux servers");
  EXPECT_EQ(v["high"].asGauge32(), 1);
  EXPECT_EQ(v["warning"].asGauge32(), 1);
  EXPECT_EQ(v["disaster"].asGauge32(), 0);

  // Trigger 100 is mapped: its record from the group query serves its state
  // fields, but its hosts and expanded description need the query by id.
  EXPECT_EQ(createTriggerHandler(ctx, "100", "priority")("6.2").asInteger(), 4);
  EXPECT_EQ(createTriggerHandler(ctx, "100", "lastchange")("6.2").asInteger(), 1700000000);
  EXPECT_EQ(fake.calls("trigger.get"), 1);
  EXPECT_EQ(createTriggerHandler(ctx, "100", "description")("6.2").asText(), "Disk full on web1");
  EXPECT_EQ(createTriggerHandler(ctx, "100", "hostname")("6.2").asText(), "web1,db1");
  EXPECT_EQ(fake.calls("trigger.get"), 2);
  // Trigger 200 is not mapped: it costs a call.
  EXPECT_EQ(createTriggerHandler(ctx, "200", "priority")("6.2").asInteger(), 2);
  EXPECT_EQ(fake.calls("trigger.get"), 3);
}

TEST_F(HandlersWithZabbix, NoResultsCountsAsEmptyGroup) {
  fake.failNext("trigger.get",
                FakeFault::Error(-32602, "Invalid params.", "No results were found matching the given search."));
  EXPECT_EQ(createHGHandler(ctx, "Linux servers", "high")("6.1").asGauge32(), 0);
  EXPECT_EQ(createHGHandler(ctx, "Linux servers", "name")("6.1").asText(), "Linux servers");
  EXPECT_EQ(fake.calls("trigger.get"), 1);

  // Any other error is one, once the empty group has gone stale.
  clock.advance(60s);
  fake.failNext("trigger.get", FakeFault::Error(-32500, "Application error.", "DB down"));
  Value e = createHGHandler(ctx, "Linux servers", "high")("6.2");
  ASSERT_TRUE(e.isError());
  EXPECT_EQ(e.asError().text().rfind("error while getting triggers data for group 'Linux servers': ", 0), 0u)
      << e.asError().text();
  EXPECT_EQ(fake.calls("trigger.get"), 2);
}

}  // namespace
}  // namespace relvane
