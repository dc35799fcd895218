// The objects the daemon serves, as SNMP managers see them through a real
// snmpd: the layout of every subtree with types and values, the walk order,
// and the answers for OIDs nobody registered.
#include <algorithm>
#include <map>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

const FakeHost kWeb{"10101", "web1"}, kDb{"10102", "db1"}, kCore{"10103", "core1"};

FakeTrigger trigger(std::string id, std::string suffix, std::string group, std::string status, int value,
                    int priority, int state, std::vector<FakeHost> hosts, std::string groupid) {
  FakeTrigger t = Tagged(std::move(id), std::move(suffix), std::move(group));
  t.description = "Description of " + t.triggerid;
  t.expression = "last(/x/item" + t.triggerid + ")>1";
  t.status = std::move(status);
  t.value = value;
  t.priority = priority;
  t.state = state;
  t.hosts = std::move(hosts);
  t.lastchange = 1700000000 + std::stoi(t.triggerid) % 100;
  t.groupids = {std::move(groupid)};
  return t;
}

// Two default triggers whose suffixes sort differently as texts (17 < 9)
// and as numbers, one trigger of the OID group, two in problem.
const std::vector<FakeTrigger> kTriggers = {
    trigger("20001", "17", "", "0", 1, 4, 0, {kWeb, kDb}, "2"),
    trigger("20002", "9", "", "1", 0, 2, 1, {kDb}, "2"),
    trigger("20003", "3", "net", "0", 1, 5, 0, {kCore}, "4"),
};

std::string hostnames(const FakeTrigger& t) {
  std::string s;
  for (const auto& h : t.hosts) s += (s.empty() ? "" : ",") + h.host;
  return s;
}

// The value of each field of a trigger object, as the tools print it.
std::map<int, Varbind> triggerFields(const FakeTrigger& t) {
  auto i = [](auto v) { return Varbind{"", "INTEGER", std::to_string(v)}; };
  auto s = [](std::string v) { return Varbind{"", "STRING", std::move(v)}; };
  auto g = [](auto v) { return Varbind{"", "Gauge32", std::to_string(v)}; };
  return {
      {1, i(std::stoi(t.tags[0].value))}, {2, i(std::stoi(t.triggerid))}, {3, s(t.expression)},
      {4, s(t.description)},              {5, i(t.priority)},             {6, i(t.state)},
      {7, i(t.status == "0" ? 1 : 0)},    {8, i(t.value)},                {9, i(t.lastchange)},
      {10, s(hostnames(t))},              {11, s(t.triggerid)},           {12, g(t.lastchange)},
  };
}

// The expected walk: field by field, items in numeric suffix order.
std::vector<Varbind> expectedWalk(const std::string& base, const std::vector<int>& fields,
                                  std::vector<std::pair<std::string, std::map<int, Varbind>>> items) {
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return std::stoul(a.first) < std::stoul(b.first); });
  std::vector<Varbind> out;
  for (int f : fields) {
    for (const auto& [suffix, values] : items) {
      Varbind v = values.at(f);
      v.oid = Join(base, f, suffix);
      out.push_back(v);
    }
  }
  return out;
}

class E2ELayout : public E2EFixture {
 protected:
  void SetUp() override {
    E2EFixture::SetUp();
    if (IsSkipped()) return;
    zbx_->setHostGroups({{"2", "Linux servers"}, {"4", "Network"}});
    zbx_->setTriggers(kTriggers);
    StartSnmpd();
    json conf = Config();
    conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}},
                                                         {{"name", "Network"}, {"oidsuffix", "12"}}});
    // Every SNMP request has to ask Zabbix: shows what one request costs.
    conf["CacheLifeTime"] = 0;
    StartDaemon(conf);
  }
};

TEST_F(E2ELayout, EverySubtreeWalksWithItsTypesAndValues) {
  const auto& t1 = kTriggers[0];
  const auto& t2 = kTriggers[1];
  const auto& t3 = kTriggers[2];
  auto problem = [](const FakeTrigger& t) {
    auto f = triggerFields(t);
    return std::pair{t.triggerid, f};
  };
  auto group = [](int suffix, int id, std::string name, std::vector<int> counts) {
    std::map<int, Varbind> f = {{1, {"", "INTEGER", std::to_string(suffix)}},
                                {2, {"", "INTEGER", std::to_string(id)}},
                                {3, {"", "STRING", std::move(name)}}};
    for (int i = 0; i < 6; ++i) f[4 + i] = {"", "Gauge32", std::to_string(counts[i])};
    return std::pair{std::to_string(suffix), f};
  };
  // Every field the table serves for every object; a field without a value
  // in triggerFields is an error here.
  auto served = [](FieldPlace place) {
    std::vector<int> out;
    for (const auto& row : kTriggerFields)
      if (row.isIn(place) && row.source != FieldSource::kEvent) out.push_back(row.number);
    return out;
  };
  const std::vector<int> all = served(kTriggerSubtree);
  struct Case {
    std::string name;
    std::string base;
    std::vector<Varbind> want;
  } cases[] = {
      {"default", kBase, expectedWalk(kBase, all, {{"17", triggerFields(t1)}, {"9", triggerFields(t2)}})},
      {"OID group", kGroupBase, expectedWalk(kGroupBase, all, {{"3", triggerFields(t3)}})},
      // No fields 1, 3, 6, 7 or 8 under problem; the fake lists no events,
      // so no 13 to 16.
      {"problem", kProblemBase, expectedWalk(kProblemBase, served(kProblemSubtree), {problem(t1), problem(t3)})},
      // Counts by severity: disaster, high, average, warning, information, not classified.
      {"host groups", kHostgroupBase,
       expectedWalk(kHostgroupBase, {1, 2, 3, 4, 5, 6, 7, 8, 9},
                    {group(1, 2, "Linux servers", {0, 1, 0, 0, 0, 0}), group(12, 4, "Network", {1, 0, 0, 0, 0, 0})})},
  };
  ASSERT_EQ(cases[0].want.size(), 2 * kTriggerObjects);
  ASSERT_EQ(cases[2].want.size(), 2 * kProblemObjects);
  ASSERT_EQ(cases[3].want.size(), 18u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(c.base), c.want);
    EXPECT_EQ(BulkWalk(c.base), c.want);
  }
  // Each object by itself, as snmpget asks for it.
  for (const auto& c : cases) {
    for (const auto& v : c.want) EXPECT_EQ(Get({v.oid}), std::vector<Varbind>{v}) << c.name;
  }
}

TEST_F(E2ELayout, UnregisteredOIDsAnswerNoSuchObject) {
  std::vector<std::string> oids = {
      Join(kBase, 1, "18"),            // no trigger with that suffix
      Join(kBase, 13, "17"),           // no field 13
      Join(kBase, 0, "17"),            // no field 0
      Join(kBase, 4, "17.0"),          // below an object
      Join(kGroupBase, 1, "17"),       // suffix of another group
      Join(kProblemBase, 8, "20001"),  // problem objects have no field 8
      Join(kProblemBase, 1, "20001"),
      Join(kProblemBase, 4, "20002"),  // not in problem
      Join(kHostgroupBase, 10, "1"),
      std::string(kBase),
  };
  auto got = Get(oids);
  ASSERT_EQ(got.size(), oids.size()) << daemon_.Log();
  for (std::size_t i = 0; i < oids.size(); ++i) {
    EXPECT_EQ(got[i], (Varbind{oids[i], "", kNoSuchObject})) << oids[i];
  }
  // A registered object among them still answers.
  got = Get({Join(kProblemBase, 8, "20001"), Join(kProblemBase, 4, "20001")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, kNoSuchObject);
  EXPECT_EQ(got[1], (Varbind{Join(kProblemBase, 4, "20001"), "STRING", "Description of 20001"}));
}

TEST_F(E2ELayout, OneGetOfManyFieldsMakesOneZabbixCall) {
  std::vector<std::string> oids;
  for (int f = 2; f <= 10; ++f) oids.push_back(Join(kBase, f, "17"));
  zbx_->clearRecords();
  auto got = Get(oids);
  auto want = expectedWalk(kBase, {2, 3, 4, 5, 6, 7, 8, 9, 10}, {{"17", triggerFields(kTriggers[0])}});
  EXPECT_EQ(got, want);
  auto calls = zbx_->requests("trigger.get");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].params.find("20001"), std::string::npos) << calls[0].params;
  // A second request is a new transaction: with the query cache off it asks again.
  EXPECT_EQ(Get(oids), want);
  EXPECT_EQ(zbx_->calls("trigger.get"), 2);
}

// Ids past 2^31 and times past 2038: the old columns keep their 32-bit
// integers (the low 32 bits), the text id and the unsigned time are whole.
TEST_F(E2EFixture, IdsAndTimesBeyondInteger32HaveWholeColumns) {
  FakeTrigger big = Tagged("4294967301", "5");  // 2^32 + 5
  big.lastchange = 2200000000;                  // 2039
  big.value = 1;
  FakeTrigger edge = Tagged("2147483648", "6");  // 2^31
  edge.lastchange = 4294967295;                  // the last second Unsigned32 holds
  edge.value = 1;
  zbx_->setTriggers({big, edge});
  StartSnmpd();
  StartDaemon(Config());
  struct {
    std::string oid, type, value;
  } cases[] = {
      {Join(kBase, 2, "5"), "INTEGER", "5"},
      {Join(kBase, 11, "5"), "STRING", "4294967301"},
      {Join(kBase, 9, "5"), "INTEGER", "-2094967296"},
      {Join(kBase, 12, "5"), "Gauge32", "2200000000"},
      {Join(kBase, 2, "6"), "INTEGER", "-2147483648"},
      {Join(kBase, 11, "6"), "STRING", "2147483648"},
      {Join(kBase, 12, "6"), "Gauge32", "4294967295"},
      {Join(kProblemBase, 11, "2147483648"), "STRING", "2147483648"},
      {Join(kProblemBase, 12, "2147483648"), "Gauge32", "4294967295"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get({c.oid}), (std::vector<Varbind>{{c.oid, c.type, c.value}})) << daemon_.Log();
  }
}

}  // namespace
}  // namespace relvane::e2e
