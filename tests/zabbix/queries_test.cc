/*
 * Runs the Zabbix queries of a Connection against an in-process fake server and checks both sides:
 * the exact params that go out and the records or errors that come back. Tests of single answers
 * mostly fill the fake with three fixed triggers and open a connection through a helper. Those of
 * paged lists use thirty generated triggers and set the page size themselves. The fake records
 * calls and can be told to fail some, so each count of calls holds only for a fresh fake or after
 * its records are cleared. Server versions are varied where the request depends on them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/fake_zabbix.h"
#include "support/sample_triggers.h"
#include "zabbix/conn.h"

namespace relvane::zabbix {
namespace {

using testsupport::FakeFault;
using testsupport::FakeTrigger;
using testsupport::FakeZabbix;
using testsupport::atVersion;

constexpr auto kTimeout = std::chrono::seconds(20);

// Two groups, three triggers: a tagged problem, a tagged OK one, and an
// untagged problem of unknown state whose last event is acknowledged.
void fill(FakeZabbix& fake) {
  // No trigger below belongs to "Empty"; it is there so that a query without names has a group to
  // return beyond the two in use.
  fake.setHostGroups({{"2", "Linux servers"}, {"4", "Databases"}, {"7", "Empty"}});
  FakeTrigger a;
  a.triggerid = "100";
  // The macro stands for the first host, so with srv-1 and srv-2 below the expected text is "Disk
  // full on srv-1".
  a.description = "Disk full on {HOST.NAME}";
  a.expression = "last(/srv-1/vfs.fs.size[/,pused])>90";
  // Differs from the expression above, so the check on Expression can tell the expanded form from
  // the stored one.
  a.rawExpression = "{15001}>90";
  a.value = 1;
  a.priority = 4;
  a.lastchange = 1700000100;
  a.tags = {{"OIDSuffix", "1"}, {"scope", "capacity"}};
  a.hosts = {{"10084", "srv-1"}, {"10085", "srv-2"}};
  a.groupids = {"2"};
  FakeTrigger b;
  b.triggerid = "101";
  b.description = "Service down";
  b.expression = "last(/db-1/net.tcp.service[pgsql])=0";
  // Not in problem: this trigger must appear in the tagged list but in no problem list, and in
  // neither of its two groups' results.
  b.value = 0;
  b.priority = 5;
  b.tags = {{"OIDSuffix", "2"}};
  b.hosts = {{"10090", "db-1"}};
  // In both groups, so a group query that ignored the problem value would return one trigger too
  // many for "Linux servers" as well as for "Databases".
  b.groupids = {"2", "4"};
  FakeTrigger c;
  c.triggerid = "102";
  c.description = "Unsupported item";
  c.expression = "nodata(/db-1/agent.ping,5m)=1";
  c.value = 1;
  c.priority = 2;
  // Unknown state. The group queries drop it unless unknown triggers are counted, while the plain
  // problem list keeps it.
  c.state = 1;
  // Makes this the one trigger that hiding acknowledged problems removes, from the list as well as
  // from the query by id.
  c.acknowledged = true;
  c.hosts = {{"10090", "db-1"}};
  c.groupids = {"4"};
  fake.setTriggers({a, b, c});
}

// Gives null after recording a failure, because the ASSERT macros return without a value and
// cannot be used in a function that returns one. Callers therefore have to assert the pointer
// before using it. The fake must outlive the connection; declaring it first in each test ensures
// that, since locals are destroyed in reverse order.
std::unique_ptr<Connection> connect(FakeZabbix& fake) {
  auto c = Connection::NewConnection(fake.url(), "Admin", "zabbix", kTimeout);
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// The exact "params" each query sends.
TEST(QueryParamsTest, ExactParams) {
  struct Case {
    const char* name;
    const char* version;
    std::function<void(Connection&)> call;
    const char* method;
    const char* params;
    const char* pageParams = nullptr;  // a second call, for the lists read in pages
  };
  // The expected ids follow from the three sample triggers: 100 and 101 carry the OIDSuffix tag,
  // 100 and 102 are in problem, and 102 drops out when acknowledged ones are hidden. A change to
  // the samples has to be carried over here. The group cases put 6.0.0 and 6.2.0 side by side
  // because the key changes from "selectGroups" to "selectHostGroups" between them. A status that
  // matches none of the known words, such as "Acknowledged" with a capital, sends the same params
  // as "all".
  const Case cases[] = {
      {"hostgroups", "7.2.0", [](Connection& c) { (void)c.GetHostgroups({"Linux servers", "Databases"}); },
       "hostgroup.get", R"({"output":["groupid","name"],"filter":{"name":["Linux servers","Databases"]}})"},
      {"hostgroups, no names", "7.2.0", [](Connection& c) { (void)c.GetHostgroups({}); },
       "hostgroup.get", R"({"output":["groupid","name"],"filter":{"name":null}})"},
      // The whole lists: the ids first, then the records by id with the
      // same filters.
      {"oid suffix", "7.2.0", [](Connection& c) { (void)c.GetOIDSuffixTriggers(); }, "trigger.get",
       R"({"output":["triggerid"],"tags":[{"Value":"","tag":"OIDSuffix"}]})",
       R"({"expandDescription":true,"expandExpression":true,"selectTags":"extend","selectHosts":["hostid","host"],"triggerids":["100","101"],"tags":[{"Value":"","tag":"OIDSuffix"}]})"},
      {"problems hiding acknowledged", "7.2.0", [](Connection& c) { (void)c.GetProblemTriggers(true); }, "trigger.get",
       R"({"withLastEventUnacknowledged":true,"output":["triggerid"],"filter":{"value":1}})",
       R"({"expandDescription":true,"expandExpression":true,"withLastEventUnacknowledged":true,"selectTags":"extend","selectHosts":["hostid","host"],"triggerids":["100"],"filter":{"value":1}})"},
      {"problems", "7.2.0", [](Connection& c) { (void)c.GetProblemTriggers(false); }, "trigger.get",
       R"({"output":["triggerid"],"filter":{"value":1}})",
       R"({"expandDescription":true,"expandExpression":true,"selectTags":"extend","selectHosts":["hostid","host"],"triggerids":["100","102"],"filter":{"value":1}})"},
      {"by id hiding acknowledged", "7.2.0", [](Connection& c) { (void)c.GetTriggerByID("100", true); }, "trigger.get",
       R"({"expandDescription":true,"expandExpression":true,"withLastEventUnacknowledged":true,"limit":1,"selectTags":"extend","selectHosts":["host"],"triggerids":["100"]})"},
      {"by id", "7.2.0", [](Connection& c) { (void)c.GetTriggerByID("100", false); }, "trigger.get",
       R"({"expandDescription":true,"expandExpression":true,"limit":1,"selectTags":"extend","selectHosts":["host"],"triggerids":["100"]})"},
      {"group, all, below 6.2", "6.0.0", [](Connection& c) { (void)c.GetHostGroupTriggers(false, "all", "Linux servers"); }, "trigger.get",
       R"({"active":true,"only_true":true,"skipDependent":true,"group":"Linux servers","selectGroups":["groupid","name"],"filter":{"state":0}})"},
      {"group, all, 6.2", "6.2.0", [](Connection& c) { (void)c.GetHostGroupTriggers(false, "all", "Linux servers"); }, "trigger.get",
       R"({"active":true,"only_true":true,"skipDependent":true,"group":"Linux servers","selectHostGroups":["groupid","name"],"filter":{"state":0}})"},
      {"group, count unknown, no name", "5.4.0", [](Connection& c) { (void)c.GetHostGroupTriggers(true, "all", ""); }, "trigger.get",
       R"({"active":true,"only_true":true,"skipDependent":true,"selectGroups":["groupid","name"]})"},
      {"group, acknowledged", "7.2.0", [](Connection& c) { (void)c.GetHostGroupTriggers(true, "acknowledged", "Databases"); }, "trigger.get",
       R"({"active":true,"only_true":true,"skipDependent":true,"withAcknowledgedEvents":true,"group":"Databases","selectHostGroups":["groupid","name"]})"},
      {"group, unacknowledged", "7.2.0", [](Connection& c) { (void)c.GetHostGroupTriggers(true, "unacknowledged", "Databases"); }, "trigger.get",
       R"({"active":true,"only_true":true,"skipDependent":true,"withUnacknowledgedEvents":true,"group":"Databases","selectHostGroups":["groupid","name"]})"},
      {"group, last unacknowledged", "6.4.0", [](Connection& c) { (void)c.GetHostGroupTriggers(false, "lastunacknowledged", "Databases"); }, "trigger.get",
       R"({"active":true,"only_true":true,"skipDependent":true,"withLastEventUnacknowledged":true,"group":"Databases","selectHostGroups":["groupid","name"],"filter":{"state":0}})"},
      {"group, status compared exactly", "7.2.0", [](Connection& c) { (void)c.GetHostGroupTriggers(true, "Acknowledged", "Databases"); }, "trigger.get",
       R"({"active":true,"only_true":true,"skipDependent":true,"group":"Databases","selectHostGroups":["groupid","name"]})"},
      {"several by id", "7.2.0", [](Connection& c) { (void)c.GetTriggersByIDs({"100", "101", "999"}, false); },
       "trigger.get",
       R"({"expandDescription":true,"expandExpression":true,"selectTags":"extend","selectHosts":["host"],"triggerids":["100","101","999"]})"},
      {"texts escaped", "7.2.0", [](Connection& c) { (void)c.GetTriggerByID("1\"<2>", false); }, "trigger.get",
       R"({"expandDescription":true,"expandExpression":true,"limit":1,"selectTags":"extend","selectHosts":["host"],"triggerids":["1\"\u003c2\u003e"]})"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so the recorded requests are those of this one call and the server
    // version can differ from case to case.
    FakeZabbix fake(atVersion(c.version));
    fill(fake);
    auto conn = connect(fake);
    ASSERT_TRUE(conn) << c.name;
    // The result is dropped on purpose: only the request counts here, and some cases, such as the
    // id with quotes and angle brackets, match no trigger.
    c.call(*conn);
    auto reqs = fake.requests(c.method);
    // Two requests for a list read in pages, the ids and then a single page, as at most two
    // samples match; one for the others. It has to be an ASSERT because the lines below index into
    // the vector.
    ASSERT_EQ(reqs.size(), c.pageParams ? 2u : 1u) << c.name;
    // Compared as text, so the order of the keys and the escaping count too, not just the values.
    EXPECT_EQ(reqs[0].params, c.params) << c.name;
    if (c.pageParams) {
      EXPECT_EQ(reqs[1].params, c.pageParams) << c.name;
    }
  }
}

TEST(QueriesTest, OIDSuffixAndProblemTriggers) {
  FakeZabbix fake(atVersion("7.2.0"));
  fill(fake);
  auto conn = connect(fake);
  ASSERT_TRUE(conn);

  auto tagged = conn->GetOIDSuffixTriggers();
  ASSERT_TRUE(tagged) << tagged.error().text();
  ASSERT_EQ(tagged->size(), 2u);
  const Trigger& a = (*tagged)[0];
  EXPECT_EQ(a.TriggerID, "100");
  EXPECT_EQ(a.Description, "Disk full on srv-1");
  EXPECT_EQ(a.Expression, "last(/srv-1/vfs.fs.size[/,pused])>90");
  // The samples set no status, so this is the fake's default passed through as text.
  EXPECT_EQ(a.Status, "0");
  // AlarmState comes from the trigger's value and Severity from its priority; the unknown flag is
  // held apart in State, which is checked on trigger 102 below.
  EXPECT_EQ(a.AlarmState, 1);
  EXPECT_EQ(a.Severity, 4);
  EXPECT_EQ(a.LastChange, 1700000100);
  ASSERT_EQ(a.Tags.size(), 2u);
  EXPECT_EQ(a.Tags[0].Name, "OIDSuffix");
  EXPECT_EQ(a.Tags[0].Value, "1");
  ASSERT_EQ(a.Hosts.size(), 2u);
  EXPECT_EQ(a.Hosts[0].HostID, "10084");
  EXPECT_EQ(a.Hosts[0].Hostname, "srv-1");
  // Empty although the trigger is in group 2: the request for this list selects tags and hosts but
  // no groups.
  EXPECT_TRUE(a.HostGroups.empty());
  EXPECT_EQ((*tagged)[1].TriggerID, "101");

  auto problems = conn->GetProblemTriggers(false);
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->size(), 2u);
  // Second in the list because 101, which lies between the two, has value 0.
  EXPECT_EQ((*problems)[1].TriggerID, "102");
  EXPECT_EQ((*problems)[1].State, 1);
  EXPECT_TRUE((*problems)[1].Tags.empty());
  auto unacked = conn->GetProblemTriggers(true);
  ASSERT_TRUE(unacked);
  ASSERT_EQ(unacked->size(), 1u);
  EXPECT_EQ((*unacked)[0].TriggerID, "100");
}

TEST(QueriesTest, TriggerByID) {
  FakeZabbix fake(atVersion("6.0.0"));
  fill(fake);
  auto conn = connect(fake);
  ASSERT_TRUE(conn);

  auto t = conn->GetTriggerByID("101", false);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->TriggerID, "101");
  ASSERT_EQ(t->Hosts.size(), 1u);
  EXPECT_EQ(t->Hosts[0].Hostname, "db-1");
  EXPECT_EQ(t->Hosts[0].HostID, "");  // only "host" is selected
  EXPECT_TRUE(t->HostGroups.empty());

  // The server answers an unknown id with an empty list, not with an error; the query by id turns
  // that into kNotFound, and the text names the id.
  auto missing = conn->GetTriggerByID("999", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "trigger '999' not found");
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);

  // Hidden because its last event is acknowledged: also "not found".
  auto hidden = conn->GetTriggerByID("102", true);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind(), ErrorKind::kNotFound);

  // A transport or API failure is never mistaken for a deleted trigger.
  fake.failNext("trigger.get", FakeFault::Error(-32500, "Application error.", "DB down"));
  // Uses up the queued fault. Trigger 101 exists and was read above, so a kNotFound here could
  // only come from the failure being misread.
  auto failed = conn->GetTriggerByID("101", false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().kind(), ErrorKind::kNotFound);
}

TEST(QueriesTest, TriggersByIDs) {
  FakeZabbix fake(atVersion("7.2.0"));
  fill(fake);
  auto conn = connect(fake);
  ASSERT_TRUE(conn);

  // Each record as the query by id gives it; unknown ids are simply absent.
  auto list = conn->GetTriggersByIDs({"101", "999", "100"}, false);
  ASSERT_TRUE(list) << list.error().text();
  // Three ids asked, two records back: 999 is missing without making the call fail, unlike in the
  // query by id.
  ASSERT_EQ(list->size(), 2u);
  // Each record is compared with the one fetched under its own id, so nothing here depends on the
  // order of the answer.
  for (const Trigger& t : *list) {
    auto one = conn->GetTriggerByID(t.TriggerID, false);
    ASSERT_TRUE(one);
    EXPECT_EQ(t.Description, one->Description);
    EXPECT_EQ(t.Expression, one->Expression);
    EXPECT_EQ(t.Severity, one->Severity);
    EXPECT_EQ(t.AlarmState, one->AlarmState);
    EXPECT_EQ(t.LastChange, one->LastChange);
    ASSERT_EQ(t.Hosts.size(), one->Hosts.size());
    for (std::size_t i = 0; i < t.Hosts.size(); ++i) EXPECT_EQ(t.Hosts[i].Hostname, one->Hosts[i].Hostname);
    ASSERT_EQ(t.Tags.size(), one->Tags.size());
  }

  // No ids asks nothing: an empty "triggerids" would select every trigger.
  fake.clearRecords();
  // The records were cleared just before, so the count of zero below covers this call alone; an
  // empty list is a success, not an error.
  auto none = conn->GetTriggersByIDs({}, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake.calls("trigger.get"), 0);

  fake.failNext("trigger.get", FakeFault::Error(-32500, "Application error.", "DB down"));
  // Even when several ids are asked for, a server error must come back as an error and not as an
  // empty list, which would look as if the triggers were gone.
  auto failed = conn->GetTriggersByIDs({"100", "101"}, false);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().kind(), ErrorKind::kNotFound);
}

// 23 tagged triggers (every third in problem) and 7 untagged ones.
std::vector<FakeTrigger> manyTriggers() {
  std::vector<FakeTrigger> list;
  for (int i = 0; i < 30; ++i) {
    FakeTrigger t;
    t.triggerid = std::to_string(5000 + i);
    t.description = "Trigger " + std::to_string(i) + " on {HOST.NAME}";
    t.expression = "last(/h" + std::to_string(i) + "/k)>" + std::to_string(i);
    // True for 0, 3, up to 27, which makes ten in problem. Three of them (3, 15 and 27) are
    // untagged, so the two lists overlap without one holding the other.
    t.value = i % 3 == 0 ? 1 : 0;
    t.priority = i % 6;
    // Leaves out 3, 7, up to 27, the seven untagged ones. The counts 23 and 10 expected by the
    // paging test rest on this line and on the value above.
    if (i % 4 != 3) t.tags = {{"OIDSuffix", std::to_string(i)}, {"team", "noc"}};
    t.hosts = {{std::to_string(10000 + i), "h" + std::to_string(i)}};
    list.push_back(t);
  }
  return list;
}

// Flattens each trigger into one line, so two lists can be compared whole, order included, and a
// mismatch prints readable text that starts with the id. Only the fields written here take part; a
// new field has to be added to the line to be compared.
std::vector<std::string> described(const std::vector<Trigger>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) {
    std::string line = t.TriggerID + "|" + t.Description + "|" + t.Expression + "|" + std::to_string(t.AlarmState) +
                       "|" + std::to_string(t.Severity) + "|" + t.Status;
    for (const auto& tag : t.Tags) line += "|" + tag.Name + "=" + tag.Value;
    for (const auto& h : t.Hosts) line += "|" + h.HostID + ":" + h.Hostname;
    out.push_back(line);
  }
  return out;
}

// Read in pages, the whole lists hold exactly what one call gives.
TEST(QueriesTest, ListsReadInPagesHoldWhatOneCallGives) {
  FakeZabbix fake(atVersion("7.0.0"));
  fake.setTriggers(manyTriggers());
  // Page size 0 turns paging off: the full records come in a single call, without a call for the
  // ids first. The other connection reads the same fake in pages of five.
  auto whole = Connection::NewConnection(fake.url(), "Admin", "zabbix", kTimeout, {}, 0);
  auto paged = Connection::NewConnection(fake.url(), "Admin", "zabbix", kTimeout, {}, 5);
  ASSERT_TRUE(whole && paged);

  struct Case {
    const char* name;
    std::function<Result<std::vector<Trigger>>(Connection&)> query;
    // Records expected, which also gives the number of calls when paged. For 23 it is 1 + (23 + 4)
    // / 5 = 6, for 10 it is 1 + (10 + 4) / 5 = 3, the division rounding down.
    std::size_t listed;
  };
  const Case cases[] = {
      {"tagged", [](Connection& c) { return c.GetOIDSuffixTriggers(); }, 23},
      {"in problem", [](Connection& c) { return c.GetProblemTriggers(false); }, 10},
  };
  for (const auto& c : cases) {
    // Both connections share one fake, so the records are cleared before each query to count its
    // calls alone.
    fake.clearRecords();
    auto one = c.query(**whole);
    ASSERT_TRUE(one) << c.name << ": " << one.error().text();
    EXPECT_EQ(fake.calls("trigger.get"), 1) << c.name;
    ASSERT_EQ(one->size(), c.listed) << c.name;

    fake.clearRecords();
    auto pages = c.query(**paged);
    ASSERT_TRUE(pages) << c.name << ": " << pages.error().text();
    EXPECT_EQ(described(*pages), described(*one)) << c.name;
    // The ids, then the pages of five.
    EXPECT_EQ(fake.calls("trigger.get"), static_cast<int>(1 + (c.listed + 4) / 5)) << c.name;
  }
}

// A failed call fails the whole list: no part of a table is ever returned.
TEST(QueriesTest, AFailedPageFailsTheList) {
  FakeZabbix fake(atVersion("6.0.0"));
  fake.setTriggers(manyTriggers());
  auto conn = Connection::NewConnection(fake.url(), "Admin", "zabbix", kTimeout, {}, 5);
  ASSERT_TRUE(conn);
  for (int failing : {1, 2, 5}) {  // the ids call, the first page, the last page
    // Removes what an earlier round may have left in the queue, so the position of the failing
    // call is counted from the start of this round.
    fake.clearFaults();
    // Lets the calls before the failing one through. For 1 nothing is queued here and the first
    // call fails; for 5 four calls succeed and the fifth fails.
    fake.failNext("trigger.get", FakeFault::None(), failing - 1);
    fake.failNext("trigger.get", FakeFault::Error(-32500, "Application error.", "DB down"));
    auto list = (*conn)->GetOIDSuffixTriggers();
    ASSERT_FALSE(list) << failing;
    // Looks for the detail text inside the message, so the server's own reason must reach the
    // caller, whatever wording surrounds it.
    EXPECT_NE(list.error().text().find("DB down"), std::string::npos) << list.error().text();
  }
}

TEST(QueriesTest, Hostgroups) {
  FakeZabbix fake(atVersion("6.4.0"));
  fill(fake);
  auto conn = connect(fake);
  ASSERT_TRUE(conn);
  // A name the server does not know is left out of the answer and is no error.
  auto some = conn->GetHostgroups({"Databases", "Nope"});
  ASSERT_TRUE(some) << some.error().text();
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].Name, "Databases");
  EXPECT_EQ((*some)[0].GroupID, "4");
  // No names means no filter, sent as a null name, so all three groups come back, including the
  // one without triggers.
  auto all = conn->GetHostgroups({});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

// The open problems: their params, and every open one decoded as a problem
// (problem.get has no "value"), a recovered one not listed.
TEST(QueriesTest, Problems) {
  for (const char* version : {"5.4.0", "6.0.14", "7.2.0"}) {
    FakeZabbix fake(atVersion(version));
    fill(fake);
    // The id is above 4294967295, so it would not survive being held in 32 bits. The severity of 5
    // differs from the priority 2 of trigger 102, which shows that the event's own severity is
    // read. The last field, "0", marks it as not recovered; the closed one below names event 501
    // there.
    relvane::testsupport::FakeEvent open{"12345678901", "102", 1700000000, 1, 5, true, "0"};
    relvane::testsupport::FakeEvent closed{"500", "101", 1600000000, 1, 4, false, "501"};
    fake.setEvents({open, closed});
    auto conn = connect(fake);
    ASSERT_TRUE(conn) << version;
    auto problems = conn->GetProblems();
    ASSERT_TRUE(problems) << version << ": " << problems.error().text();
    auto reqs = fake.requests("problem.get");
    ASSERT_EQ(reqs.size(), 1u);
    // The same text is expected for all three versions: this request does not depend on the server
    // version.
    EXPECT_EQ(reqs[0].params,
              R"({"output":["eventid","objectid","clock","severity","acknowledged","r_eventid"],"source":0,"object":0})")
        << version;
    ASSERT_EQ(problems->size(), 1u) << version;
    const Event& e = problems->front();
    EXPECT_EQ(e.EventID, "12345678901");
    EXPECT_EQ(e.ObjectID, "102");
    EXPECT_EQ(e.Clock, 1700000000);
    EXPECT_EQ(e.Severity, 5);
    EXPECT_TRUE(e.Acknowledged);
    EXPECT_EQ(e.Value, 1);
  }
}

// Host groups of the triggers in a group arrive on every server version
// (from 7.2 the server ignores "selectGroups").
class HostGroupTriggersTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HostGroupTriggersTest, GroupsAreFilled) {
  FakeZabbix fake(atVersion(GetParam()));
  fill(fake);
  auto conn = connect(fake);
  ASSERT_TRUE(conn);
  // Counts unknown triggers, so 102 stays in although its state is unknown.
  auto r = conn->GetHostGroupTriggers(true, "all", "Databases");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);  // 101 is not in problem
  const Trigger& t = (*r)[0];
  EXPECT_EQ(t.TriggerID, "102");
  ASSERT_EQ(t.HostGroups.size(), 1u);
  EXPECT_EQ(t.HostGroups[0].GroupID, "4");
  EXPECT_TRUE(t.Tags.empty());
  // Trigger 102 does have a host, db-1; the list is empty because this query asks for groups and
  // not for hosts.
  EXPECT_TRUE(t.Hosts.empty());

  // Without counting unknown triggers, the unknown one is filtered out.
  auto known = conn->GetHostGroupTriggers(false, "all", "Databases");
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->empty());

  // Trigger 100 has a known state and an unacknowledged event, so it passes both filters; 101 is
  // in the same group but not in problem.
  auto linux = conn->GetHostGroupTriggers(false, "unacknowledged", "Linux servers");
  ASSERT_TRUE(linux);
  ASSERT_EQ(linux->size(), 1u);
  EXPECT_EQ((*linux)[0].TriggerID, "100");
  ASSERT_EQ((*linux)[0].HostGroups.size(), 1u);
  EXPECT_EQ((*linux)[0].HostGroups[0].GroupID, "2");
}

// The versions lie on both sides of 6.2, where the request key changes, and reach past 7.2, so a
// wrong choice of key shows up as empty HostGroups under the name of that version.
INSTANTIATE_TEST_SUITE_P(Versions, HostGroupTriggersTest,
                         ::testing::Values("5.4.0", "6.0.0", "6.2.0", "6.4.0", "7.0.0", "7.2.0", "7.4.1"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the dots
                           // are replaced in a copy: "6.2.0" becomes "6_2_0". The names must also
                           // stay distinct, so a version may be listed only once.
                           std::string n = info.param;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace relvane::zabbix
