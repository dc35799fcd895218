#include "relvane/tables/mapping_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <ctime>
#include <thread>

#include "relvane/tables/mapping_build.h"
#include "support/captured_log.h"
#include "support/sample_triggers.h"

namespace relvane {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;  // (template, trigger id)
using Tables = std::map<std::string, Entries>;                      // group -> entries

zabbix::Trigger trig(std::string id, std::vector<zabbix::Tag> tags, std::vector<zabbix::Host> hosts = {},
                     std::string description = "") {
  zabbix::Trigger t;
  t.TriggerID = std::move(id);
  t.Tags = std::move(tags);
  t.Hosts = std::move(hosts);
  t.Description = std::move(description);
  return t;
}

// The placing tags by short names, as the cases below write them often.
const auto suffix = &testsupport::suffixTag;
const auto group = &testsupport::groupTag;

Tables contents(const MappingTable& table) {
  Tables out;
  for (const auto& name : table.GroupNames()) out[name] = table.GroupEntries(name);
  return out;
}

// Warnings must end in exactly one line break: the logger adds none.
void expectLines(const testing::CapturedLog& log, const std::vector<std::string>& want, const std::string& ctx) {
  EXPECT_EQ(log.lines(), want) << ctx;
}

const std::map<std::string, std::string> kGroups = {{"a", "1.3.6.1.4.1.9.1"}, {"b", "1.3.6.1.4.1.9.2"},
                                                    {"bad", "1.3.x"}};
const std::string kBase = "1.3.6.1.4.1.8";

TEST(MappingTableRebuild, PlacementAndWarnings) {
  struct Case {
    std::string name;
    std::vector<zabbix::Trigger> triggers;
    Tables want;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"last OIDSuffix wins, and a warning names it",
       {trig("1", {suffix("3"), suffix("8")}), trig("2", {suffix("17"), group("a"), suffix("18"), suffix("19")})},
       {{"::default::", {{kBase + ".%d.8", "1"}}}, {"a", {{"1.3.6.1.4.1.9.1.%d.19", "2"}}}},
       {"Warning: trigger 1 has several OIDSuffix tags (\"3\", \"8\"): using the last, \"8\"\n",
        "Warning: trigger 2 has several OIDSuffix tags (\"17\", \"18\", \"19\"): using the last, \"19\"\n"}},
      {"several OIDSuffix tags, the last empty or invalid",
       {trig("1", {suffix("4"), suffix("")}), trig("2", {suffix("5"), suffix("x\ny")})},
       {{"::default::", {}}},
       {"Warning: trigger 1 has several OIDSuffix tags (\"4\", \"\"): using the last, \"\"\n",
        "Warning: trigger 2 has several OIDSuffix tags (\"5\", \"x\\ny\"): using the last, \"x\\ny\"\n",
        "Warning: trigger 2 have invalid OIDSuffix: x\\ny\n"}},
      {"several groups: sorted, first used, one warning",
       {trig("1", {suffix("5"), group("b"), group("a")})},
       {{"::default::", {}}, {"a", {{"1.3.6.1.4.1.9.1.%d.5", "1"}}}},
       {"Warning: multiple OIDGroups are defined for trigger 1\n"}},
      {"first of several groups not configured goes to default",
       {trig("1", {suffix("5"), group("b"), group("0zz")})},
       {{"::default::", {{kBase + ".%d.5", "1"}}}},
       {"Warning: multiple OIDGroups are defined for trigger 1\n"}},
      {"unconfigured group goes to default silently",
       {trig("1", {suffix("5"), group("nope")})},
       {{"::default::", {{kBase + ".%d.5", "1"}}}},
       {}},
      {"group names compared exactly",
       {trig("1", {suffix("5"), group("A")})},
       {{"::default::", {{kBase + ".%d.5", "1"}}}},
       {}},
      {"tag names compared exactly",
       {trig("1", {{"oidsuffix", "5"}}), trig("2", {suffix("6"), {"oidgroup", "a"}})},
       {{"::default::", {{kBase + ".%d.6", "2"}}}},
       {}},
      {"no or empty suffix skipped silently",
       {trig("1", {}), trig("2", {suffix("")})},
       {{"::default::", {}}},
       {}},
      {"signed suffix passes the integer check but not the OID check",
       {trig("1", {suffix("+7")}), trig("2", {suffix("-7")})},
       {{"::default::", {}}},
       {"Warning: trigger 1 have invalid OID: 1.3.6.1.4.1.8.X.+7\n",
        "Warning: trigger 2 have invalid OID: 1.3.6.1.4.1.8.X.-7\n"}},
      {"suffix beyond 32 bits fails the OID check",
       {trig("1", {suffix("4294967296")}), trig("2", {suffix("4294967295")})},
       {{"::default::", {{kBase + ".%d.4294967295", "2"}}}},
       {"Warning: trigger 1 have invalid OID: 1.3.6.1.4.1.8.X.4294967296\n"}},
      {"non-integer suffixes",
       {trig("1", {suffix("abc")}), trig("2", {suffix("1.2")}), trig("3", {suffix("99999999999999999999")}),
        trig("4", {suffix("1\n2")})},
       {{"::default::", {}}},
       {"Warning: trigger 1 have invalid OIDSuffix: abc\n", "Warning: trigger 2 have invalid OIDSuffix: 1.2\n",
        "Warning: trigger 3 have invalid OIDSuffix: 99999999999999999999\n",
        "Warning: trigger 4 have invalid OIDSuffix: 1\\n2\n"}},
      {"invalid suffix is reported before several groups",
       {trig("1", {suffix("x"), group("a"), group("b")})},
       {{"::default::", {}}},
       {"Warning: trigger 1 have invalid OIDSuffix: x\n"}},
      {"leading zeros kept",
       {trig("1", {suffix("007")})},
       {{"::default::", {{kBase + ".%d.007", "1"}}}},
       {}},
      {"identical OID: first stays, named first",
       {trig("1", {suffix("5")}), trig("2", {suffix("5")}), trig("3", {suffix("05")})},
       {{"::default::", {{kBase + ".%d.05", "3"}, {kBase + ".%d.5", "1"}}}},
       {"Warning: triggers 1 and 2 have identical OID: 1.3.6.1.4.1.8.X.5 \n"}},
      {"same suffix in two groups",
       {trig("1", {suffix("5")}), trig("2", {suffix("5"), group("a")})},
       {{"::default::", {{kBase + ".%d.5", "1"}}}, {"a", {{"1.3.6.1.4.1.9.1.%d.5", "2"}}}},
       {}},
      {"group with an invalid base OID",
       {trig("1", {suffix("5"), group("bad")})},
       {{"::default::", {}}},
       {"Warning: trigger 1 have invalid OID: 1.3.x.X.5\n"}},
      {"empty list still has a default group", {}, {{"::default::", {}}}, {}},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    MappingTable table;
    table.Rebuild(c.triggers, kGroups, kBase);
    EXPECT_EQ(contents(table), c.want) << c.name;
    expectLines(log, c.warnings, c.name);
    std::int64_t n = 0;
    for (const auto& [g, e] : c.want) n += static_cast<std::int64_t>(e.size());
    EXPECT_EQ(table.GetElementsCount(), n) << c.name;
    for (const auto& [g, entries] : c.want) {
      for (const auto& [tmpl, id] : entries) {
        auto oid = table.GetOidByTrigger(id);
        ASSERT_TRUE(oid) << c.name;
        EXPECT_EQ(*oid, tmpl) << c.name;
      }
    }
  }
}

TEST(MappingTableRebuild, EntryContentAndIndex) {
  MappingTable table;
  EXPECT_EQ(table.GetOidByTrigger("1").error().text(), "oid not found");
  table.Rebuild({trig("1", {suffix("5")}, {{"10", "web1"}, {"11", "db1"}}, "CPU high")}, {}, kBase);
  auto g = table.GetGroup("::default::");
  ASSERT_TRUE(g);
  const Meta& m = g->at(*ObjectAddress::parse(kBase + ".%d.5"));
  EXPECT_EQ(m.TriggerID, "1");
  EXPECT_EQ(m.Description, "CPU high");
  ASSERT_EQ(m.Hosts.size(), 2u);
  EXPECT_EQ(m.Hosts[0].HostID, "10");
  EXPECT_EQ(m.Hosts[0].Name, "web1");
  EXPECT_EQ(m.Hosts[1].Name, "db1");
  EXPECT_FALSE(table.GetOidByTrigger("2"));
  EXPECT_FALSE(table.GetGroup("a"));
  EXPECT_TRUE(table.GroupEntries("a").empty());

  // The same trigger placed in two groups: the index keeps the later one.
  table.Rebuild({trig("3", {suffix("5"), group("b")}), trig("3", {suffix("6")}), trig("4", {suffix("7")})},
                kGroups, kBase);
  EXPECT_EQ(*table.GetOidByTrigger("3"), kBase + ".%d.6");
  EXPECT_EQ(*table.GetOidByTrigger("4"), kBase + ".%d.7");
  EXPECT_EQ(table.GetElementsCount(), 3);

  // A new build replaces the index as a whole.
  table.Rebuild({trig("2", {suffix("6")})}, {}, kBase);
  EXPECT_FALSE(table.GetOidByTrigger("1"));
  EXPECT_EQ(*table.GetOidByTrigger("2"), kBase + ".%d.6");
}

TEST(MappingTableRebuild, AddressesKeepTheirTextsAndParseOnce) {
  // The stored address gives the OIDs of every field and, as text, exactly
  // what was tagged: "007" and "7" are two entries with one OID.
  MappingTable table;
  table.Rebuild({trig("1", {suffix("007")}), trig("2", {suffix("7")}), trig("3", {suffix("8"), group("a")})}, kGroups,
                kBase);
  struct Case {
    std::string id, tmpl, field2Text, field2OID;
  };
  const Case cases[] = {
      {"1", kBase + ".%d.007", kBase + ".2.007", kBase + ".2.7"},
      {"2", kBase + ".%d.7", kBase + ".2.7", kBase + ".2.7"},
      {"3", "1.3.6.1.4.1.9.1.%d.8", "1.3.6.1.4.1.9.1.2.8", "1.3.6.1.4.1.9.1.2.8"},
  };
  for (const auto& c : cases) {
    auto addr = table.GetAddressByTrigger(c.id);
    ASSERT_TRUE(addr) << c.id;
    EXPECT_EQ(addr->templateText(), c.tmpl);
    EXPECT_EQ(*table.GetOidByTrigger(c.id), c.tmpl);
    EXPECT_EQ(addr->text(2), c.field2Text);
    EXPECT_EQ(addr->oid(2).String(), c.field2OID);
  }
  auto missing = table.GetAddressByTrigger("9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "oid not found");
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_NE(table.JSONString().find("\"" + kBase + ".X.007\":{\"TriggerID\":\"1\""), std::string::npos);
}

zabbix::Trigger problem(std::string id, std::int64_t value, std::int64_t severity,
                        std::vector<zabbix::Tag> tags = {}) {
  zabbix::Trigger t = trig(std::move(id), std::move(tags));
  t.AlarmState = value;
  t.Severity = severity;
  return t;
}

TEST(MappingTableProblemBuild, FiltersAndWarnings) {
  const std::string P = "1.3.6.1.4.1.7";
  struct Case {
    std::string name;
    std::int64_t minSeverity;
    std::string tagFilter;
    std::vector<zabbix::Trigger> triggers;
    Entries want;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"value 0 left out, any other value taken",
       0,
       "",
       {problem("1", 0, 3), problem("2", 1, 3), problem("3", 2, 3)},
       {{P + ".%d.2", "2"}, {P + ".%d.3", "3"}},
       {}},
      {"minimum severity inclusive", 3, "", {problem("1", 1, 2), problem("2", 1, 3)}, {{P + ".%d.2", "2"}}, {}},
      {"tag filter by exact name, value ignored",
       0,
       "svc",
       {problem("1", 1, 3, {{"svc", ""}}), problem("2", 1, 3, {{"Svc", "x"}}), problem("3", 1, 3, {{"x", "svc"}})},
       {{P + ".%d.1", "1"}},
       {}},
      {"empty id skipped silently", 0, "", {problem("", 1, 3)}, {}, {}},
      {"non-integer id",
       0,
       "",
       {problem("abc", 1, 3)},
       {},
       {"Warning: trigger abc have invalid OIDSuffix: abc\n"}},
      {"signed id fails the OID check",
       0,
       "",
       {problem("+5", 1, 3)},
       {},
       {"Warning: trigger +5 have invalid OID: 1.3.6.1.4.1.7.X.+5\n"}},
      {"duplicate id",
       0,
       "",
       {problem("5", 1, 3), problem("5", 1, 4)},
       {{P + ".%d.5", "5"}},
       {"Warning: triggers 5 and 5 have identical OID: 1.3.6.1.4.1.7.X.5 \n"}},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    MappingTable table;
    Snmp snmp;
    snmp.ProblemBaseOID = P;
    snmp.ProblemMinSeverity = c.minSeverity;
    snmp.ProblemTagFilter = c.tagFilter;
    table.RebuildProblemTriggers(c.triggers, snmp);
    EXPECT_EQ(contents(table), (Tables{{"::problem::", c.want}})) << c.name;
    expectLines(log, c.warnings, c.name);
    EXPECT_EQ(table.GetElementsCount(), static_cast<std::int64_t>(c.want.size())) << c.name;
    for (const auto& [tmpl, id] : c.want) EXPECT_FALSE(table.GetOidByTrigger(id)) << c.name;
  }
}

TEST(MappingTableProblemBuild, ReplacesOnlyTheProblemGroup) {
  MappingTable table([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); });
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  table.RebuildProblemTriggers({problem("1", 1, 0)}, snmp);
  EXPECT_EQ(table.GroupNames(), std::vector<std::string>{"::problem::"});
  EXPECT_EQ(table.GetBuildTime(), -62135596800);  // a problem build is no base build

  table.Rebuild({trig("9", {suffix("1")}), trig("8", {suffix("2"), group("a")})}, kGroups, kBase);
  // A base build learns nothing about problems: the problem group stays.
  EXPECT_EQ(table.GroupNames(), (std::vector<std::string>{"::default::", "::problem::", "a"}));
  EXPECT_EQ(table.GroupEntries("::problem::"), (Entries{{"1.7.%d.1", "1"}}));
  EXPECT_EQ(table.GetElementsCount(), 3);
  EXPECT_EQ(table.GetBuildTime(), 1000);
  auto defaultBefore = table.GetGroup("::default::");

  table.RebuildProblemTriggers({problem("2", 1, 0), problem("3", 1, 0)}, snmp);
  EXPECT_EQ(table.GroupNames(), (std::vector<std::string>{"::default::", "::problem::", "a"}));
  EXPECT_EQ(table.GetElementsCount(), 4);
  EXPECT_EQ(table.GetGroup("::default::"), defaultBefore);  // untouched, same object
  EXPECT_EQ(*table.GetOidByTrigger("9"), kBase + ".%d.1");
  EXPECT_FALSE(table.GetOidByTrigger("2"));

  table.RebuildProblemTriggers({problem("4", 1, 0)}, snmp);
  EXPECT_EQ(table.GroupEntries("::problem::"), (Entries{{"1.7.%d.4", "4"}}));
  EXPECT_EQ(table.GetElementsCount(), 3);
  table.RefreshElementCount();
  EXPECT_EQ(table.GetElementsCount(), 3);
}

// Each problem entry gets its trigger's open problem from problem.get,
// joined on objectid: the latest of several, none when it is not listed.
TEST(MappingTableProblemBuild, JoinsTheOpenProblemsEvents) {
  MappingTable table;
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  auto event = [](std::string id, std::string trigger, std::int64_t clock, std::int64_t severity, bool ack) {
    zabbix::Event e;
    e.EventID = std::move(id);
    e.ObjectID = std::move(trigger);
    e.Clock = clock;
    e.Severity = severity;
    e.Acknowledged = ack;
    e.Value = 1;
    return e;
  };
  table.RebuildProblemTriggers({problem("1", 1, 0), problem("2", 1, 0), problem("3", 1, 0)}, snmp,
                               {event("900", "1", 100, 4, true), event("9000000001", "2", 200, 2, false),
                                event("99", "2", 200, 5, false), event("950", "2", 150, 1, false),
                                event("77", "42", 1, 1, false)});
  auto group = table.GetGroup(kProblemGroup);
  ASSERT_NE(group, nullptr);
  std::map<std::string, std::string> got;
  for (const auto& [addr, meta] : *group)
    got[meta.TriggerID] = meta.Event ? meta.Event->EventID + "/" + std::to_string(meta.Event->Clock) + "/" +
                                           std::to_string(meta.Event->Severity) + "/" +
                                           (meta.Event->Acknowledged ? "ack" : "open")
                                     : "none";
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"1", "900/100/4/ack"},
                     {"2", "9000000001/200/2/open"},  // same time: the later id, compared as a number
                     {"3", "none"},
                 }));
}

// When a problem last entered or left the problem part: a build with the
// same triggers in problem is no change, whatever else changed in them.
TEST(MappingTableProblemBuild, ChangeTimeAndCounts) {
  std::int64_t clock = 100;
  MappingTable table([&clock] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock)); });
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  EXPECT_EQ(table.ProblemChangeTime(), std::chrono::system_clock::time_point{});
  EXPECT_FALSE(table.ProblemCount());
  struct Step {
    std::vector<zabbix::Trigger> triggers;
    std::int64_t changedAt;
    std::size_t count;
  };
  const Step steps[] = {
      {{}, 100, 0},                                          // the first build is a change, even empty
      {{}, 100, 0},                                          // still none
      {{problem("1", 1, 0)}, 102, 1},                        // one entered
      {{problem("1", 1, 5)}, 102, 1},                        // same trigger, other severity
      {{problem("1", 1, 0), problem("2", 0, 0)}, 102, 1},    // 2 is not in problem
      {{problem("2", 1, 0)}, 105, 1},                        // one left, one entered: same count
      {{}, 106, 0},                                          // the last left
  };
  std::int64_t at = 100;
  for (const auto& s : steps) {
    clock = at;
    table.RebuildProblemTriggers(s.triggers, snmp);
    EXPECT_EQ(table.ProblemChangeTime(), std::chrono::system_clock::time_point(std::chrono::seconds(s.changedAt)))
        << "at " << at;
    EXPECT_EQ(table.ProblemCount(), s.count) << "at " << at;
    at = at == 100 ? 101 : at + 1;
  }
  EXPECT_EQ(table.MappedTriggerCount(), 0u);
  table.Rebuild({trig("9", {suffix("1")}), trig("8", {suffix("2"), group("a")})}, kGroups, kBase);
  EXPECT_EQ(table.MappedTriggerCount(), 2u);
}

// Sets the process's zone for one test and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::chrono::system_clock::time_point at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unixSeconds) +
                                                                      std::chrono::nanoseconds(nanos)));
}

TEST(MappingTableJSON, RFC3339LocalTime) {
  struct Case {
    const char* tz;
    std::int64_t secs;
    std::int64_t nanos;
    std::string want;
  };
  // 1709618828 is 2024-03-05T06:07:08Z.
  const Case cases[] = {
      {"UTC0", 1709618828, 0, "2024-03-05T06:07:08Z"},
      {"UTC0", 1709618828, 123450000, "2024-03-05T06:07:08.12345Z"},
      {"UTC0", 1709618828, 1, "2024-03-05T06:07:08.000000001Z"},
      {"UTC0", 1709618828, 500000000, "2024-03-05T06:07:08.5Z"},
      {"CET-1", 1709618828, 0, "2024-03-05T07:07:08+01:00"},
      {"XYZ+5:30", 1709618828, 999999999, "2024-03-05T00:37:08.999999999-05:30"},
      {"GMT0", 0, 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(formatRFC3339Local(at(c.secs, c.nanos)), c.want) << c.tz << " " << c.secs;
  }
}

TEST(MappingTableJSON, BeforeAnyBuild) {
  MappingTable table;
  EXPECT_EQ(table.JSONString(), R"({"BuildTime":"0001-01-01T00:00:00Z","Data":null,"Elements":0})");
  EXPECT_EQ(table.GetBuildTime(), -62135596800);
  EXPECT_EQ(table.GetElementsCount(), 0);
  EXPECT_TRUE(table.GroupNames().empty());
}

TEST(MappingTableJSON, EmptyDefaultGroup) {
  ScopedTZ tz("UTC0");
  MappingTable table([] { return at(1709618828, 100); });
  table.Rebuild({trig("1", {})}, {}, kBase);
  EXPECT_EQ(table.JSONString(),
            R"({"BuildTime":"2024-03-05T06:07:08.0000001Z","Data":{"default":{}},"Elements":0})");
}

TEST(MappingTableJSON, Document) {
  ScopedTZ tz("CET-1");
  MappingTable table([] { return at(1709618828, 250000000); });
  table.Rebuild(
      {
          trig("1", {suffix("5")}, {{"10", "web1"}, {"11", "db<1>"}}, "fe80::1 at 50%d & \"q\""),
          trig("2", {suffix("007"), group("Z")}, {}, "line\nsep\xE2\x80\xA8 bad\xFF"),
          trig("3", {suffix("4"), group("a")}, {{"12", "h::x"}}, "a:::b"),
      },
      {{"Z", "1.9"}, {"a", "1.8"}}, "1.3");
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  table.RebuildProblemTriggers({problem("30", 1, 5)}, snmp);

  // Members by stored key: "::default::" < "::problem::" < "Z" < "a", so the
  // rewritten names keep that order. "%d" -> "X" and "::" removal apply to
  // the whole text, descriptions and host names included.
  const std::string want =
      R"({"BuildTime":"2024-03-05T07:07:08.25+01:00","Data":{)"
      R"("default":{"1.3.X.5":{"TriggerID":"1","Hosts":[{"HostID":"10","Name":"web1"},)"
      R"({"HostID":"11","Name":"db\u003c1\u003e"}],"Description":"fe801 at 50X \u0026 \"q\""}},)"
      R"("problem":{"1.7.X.30":{"TriggerID":"30","Hosts":null,"Description":""}},)"
      R"("Z":{"1.9.X.007":{"TriggerID":"2","Hosts":null,"Description":"line\nsep\u2028 bad\ufffd"}},)"
      R"("a":{"1.8.X.4":{"TriggerID":"3","Hosts":[{"HostID":"12","Name":"hx"}],"Description":"a:b"}}},)"
      R"("Elements":4})";
  EXPECT_EQ(table.JSONString(), want);
}

// "%d" -> "X" first, then "::" removed left to right without rescanning.
TEST(MappingTableJSON, RewriteSequences) {
  ScopedTZ tz("UTC0");
  MappingTable table([] { return at(0); });
  table.Rebuild({trig("1", {suffix("5")}, {}, "%%dd|%::d|::::|:::|%d%d|%")}, {}, "1.3");
  EXPECT_EQ(table.JSONString(),
            R"({"BuildTime":"1970-01-01T00:00:00Z","Data":{"default":{"1.3.X.5":{"TriggerID":"1",)"
            R"("Hosts":null,"Description":"%Xd|%d||:|XX|%"}}},"Elements":1})");
}

// A base build keeps the problem member: it says nothing about problems.
TEST(MappingTableJSON, AfterBaseBuildTheProblemMemberStays) {
  ScopedTZ tz("UTC0");
  MappingTable table([] { return at(0); });
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  table.RebuildProblemTriggers({problem("30", 1, 5)}, snmp);
  EXPECT_EQ(table.JSONString(),
            R"({"BuildTime":"0001-01-01T00:00:00Z","Data":{"problem":{"1.7.X.30":{"TriggerID":"30",)"
            R"("Hosts":null,"Description":""}}},"Elements":1})");
  table.Rebuild({trig("1", {suffix("5")})}, {}, "1.3");
  EXPECT_EQ(table.JSONString(),
            R"({"BuildTime":"1970-01-01T00:00:00Z","Data":{"default":{"1.3.X.5":{"TriggerID":"1",)"
            R"("Hosts":null,"Description":""}},"problem":{"1.7.X.30":{"TriggerID":"30",)"
            R"("Hosts":null,"Description":""}}},"Elements":2})");
}

// The index is read from the published snapshot while builds replace it; run
// under TSan this shows the publishing is sound.
TEST(MappingTableConcurrency, LookupsDuringRebuilds) {
  MappingTable table;
  std::vector<zabbix::Trigger> even, odd;
  for (int i = 0; i < 50; ++i) {
    (i % 2 ? odd : even).push_back(trig(std::to_string(i), {suffix(std::to_string(i))}));
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < 50; ++i) {
        auto oid = table.GetOidByTrigger(std::to_string(i));
        if (oid) {
          ASSERT_EQ(*oid, kBase + ".%d." + std::to_string(i));
        }
      }
      table.JSONString();
    }
  });
  for (int round = 0; round < 200; ++round) table.Rebuild(round % 2 ? odd : even, {}, kBase);
  done = true;
  reader.join();
}


// The builders are functions of what they are given: a part's warnings are
// returned, not logged, and the next snapshot shares what it did not
// rebuild with the current one, which stays as it was.
TEST(MappingBuild, PartsMadeAsideMakeANewVersion) {
  testing::CapturedLog log;
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  BasePart base = buildBasePart({trig("1", {suffix("5")}), trig("2", {suffix("x")})}, kGroups, kBase);
  ProblemPart problems = buildProblemPart({problem("7", 1, 0), problem("y", 1, 0)}, snmp, {});
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(base.warnings, std::vector<std::string>{"Warning: trigger 2 have invalid OIDSuffix: x\n"});
  EXPECT_EQ(problems.warnings, std::vector<std::string>{"Warning: trigger y have invalid OIDSuffix: y\n"});

  const MappingSnapshot empty;
  const MappingSnapshot s1 = withBasePart(empty, std::move(base), at(100));
  EXPECT_TRUE(empty.groups.empty());
  EXPECT_FALSE(empty.Built());
  EXPECT_EQ(s1.buildTime, at(100));
  EXPECT_EQ(s1.GetBuildTime(), 100);
  EXPECT_FALSE(s1.problemChanged);
  EXPECT_EQ(s1.elements, 1);

  const MappingSnapshot s2 = withProblemPart(s1, problems.group, at(200));
  EXPECT_FALSE(s1.ProblemCount());
  EXPECT_EQ(s1.elements, 1);
  EXPECT_EQ(s2.GetGroup(kDefaultGroup), s1.GetGroup(kDefaultGroup));  // shared, not copied
  EXPECT_EQ(s2.index, s1.index);
  EXPECT_EQ(s2.buildTime, at(100));  // a problem build is no base build
  EXPECT_EQ(s2.problemChanged, at(200));
  EXPECT_EQ(s2.ProblemCount(), 1u);
  EXPECT_EQ(s2.elements, 2);

  // The same triggers in problem again: no change.
  const MappingSnapshot s3 = withProblemPart(s2, buildProblemPart({problem("7", 1, 5)}, snmp, {}).group, at(300));
  EXPECT_EQ(s3.problemChanged, at(200));

  // A base build keeps the problem part and its change time.
  const MappingSnapshot s4 = withBasePart(s3, buildBasePart({}, {}, kBase), at(400));
  EXPECT_EQ(s4.GetGroup(kProblemGroup), s3.GetGroup(kProblemGroup));
  EXPECT_EQ(s4.problemChanged, at(200));
  EXPECT_EQ(s4.buildTime, at(400));
  EXPECT_EQ(s4.elements, 1);
  EXPECT_EQ(s4.MappedTriggerCount(), 0u);
  EXPECT_EQ(s3.MappedTriggerCount(), 1u);
}

// A reader keeps the version it took: builds and a recount publish new
// ones and never change it.
TEST(MappingTableSnapshot, AReaderKeepsItsVersion) {
  MappingTable table([] { return at(1000); });
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  const auto before = table.Snapshot();
  ASSERT_NE(before, nullptr);
  EXPECT_FALSE(before->buildTime);
  EXPECT_FALSE(before->problemChanged);

  table.Rebuild({trig("1", {suffix("5")})}, {}, kBase);
  const auto built = table.Snapshot();
  EXPECT_TRUE(before->groups.empty());
  EXPECT_FALSE(before->GetOidByTrigger("1"));
  EXPECT_EQ(built->buildTime, at(1000));

  table.RebuildProblemTriggers({problem("7", 1, 0)}, snmp);
  const auto withProblems = table.Snapshot();
  EXPECT_FALSE(built->ProblemCount());
  EXPECT_EQ(built->elements, 1);
  EXPECT_EQ(withProblems->elements, 2);

  table.RefreshElementCount();
  const auto recounted = table.Snapshot();
  EXPECT_NE(recounted, withProblems);  // a new version, not an edit
  EXPECT_EQ(recounted->elements, 2);
  EXPECT_EQ(recounted->GetGroup(kDefaultGroup), withProblems->GetGroup(kDefaultGroup));
  EXPECT_EQ(recounted->JSONString(), withProblems->JSONString());
}

// An answer without tagged triggers makes the table known to be empty
// once; after a base build it changes nothing.
TEST(MappingTableSnapshot, EmptyAnswerBuildsOnlyTheFirstTime) {
  std::int64_t clock = 100;
  MappingTable table([&clock] { return at(clock); });
  table.RebuildEmptyIfUnbuilt(kGroups, kBase);
  EXPECT_TRUE(table.Built());
  EXPECT_EQ(table.GetBuildTime(), 100);
  EXPECT_EQ(contents(table), (Tables{{"::default::", {}}}));

  clock = 200;
  table.Rebuild({trig("1", {suffix("5")})}, {}, kBase);
  const auto built = table.Snapshot();
  clock = 300;
  table.RebuildEmptyIfUnbuilt(kGroups, kBase);
  EXPECT_EQ(table.Snapshot(), built);
  EXPECT_EQ(table.GetBuildTime(), 200);
}

// A build held inside the table's clock (which it reads while it holds the
// publish lock) until the test lets it go.
class HeldBuild {
 public:
  // Called from the clock: holds the calling build until release().
  void hold() {
    std::unique_lock lock(mu_);
    holding_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void waitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holding_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false, released_ = false;
};

// A build held while it publishes (here: in its clock, which it reads under
// the publish lock) keeps no reader waiting: every read answers at once
// from the version before it, and the problem part is never seen half made.
TEST(MappingTableSnapshot, NoReaderWaitsForABuild) {
  HeldBuild held;
  std::atomic<bool> hold{false};
  MappingTable table([&] {
    if (hold.load()) held.hold();
    return at(1000);
  });
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  table.Rebuild({trig("1", {suffix("5")})}, {}, kBase);
  table.RebuildProblemTriggers({problem("7", 1, 0)}, snmp);
  const std::string before = table.JSONString();

  hold = true;
  std::thread build([&] { table.RebuildProblemTriggers({problem("8", 1, 0), problem("9", 1, 0)}, snmp); });
  held.waitUntilHeld();
  struct Reads {
    std::string json;
    std::int64_t elements;
    std::optional<std::size_t> problems;
    Entries problemEntries;
    bool mapped;
  };
  auto reads = std::async(std::launch::async, [&] {
    return Reads{table.JSONString(), table.GetElementsCount(), table.ProblemCount(),
                 table.GroupEntries(kProblemGroup), static_cast<bool>(table.GetOidByTrigger("1"))};
  });
  const bool answered = reads.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.release();
  build.join();
  ASSERT_TRUE(answered) << "a reader waited for the build";
  const Reads r = reads.get();
  EXPECT_EQ(r.json, before);
  EXPECT_EQ(r.elements, 2);
  EXPECT_EQ(r.problems, 1u);
  EXPECT_EQ(r.problemEntries, (Entries{{"1.7.%d.7", "7"}}));
  EXPECT_TRUE(r.mapped);
  EXPECT_EQ(table.GroupEntries(kProblemGroup), (Entries{{"1.7.%d.8", "8"}, {"1.7.%d.9", "9"}}));
  EXPECT_EQ(table.GetElementsCount(), 3);
}

// Two builds of different kinds at once: the second to publish starts
// from the first one's version, so neither part is lost. Here the problem
// build is held while it publishes and a base build runs beside it.
TEST(MappingTableSnapshot, OverlappingBuildsLoseNeitherPart) {
  HeldBuild held;
  std::atomic<int> calls{0};
  MappingTable table([&] {
    if (calls.fetch_add(1) == 1) held.hold();  // the second build's publish: the held problem build
    return at(1000);
  });
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  table.Rebuild({trig("1", {suffix("5")})}, {}, kBase);
  std::thread problems([&] { table.RebuildProblemTriggers({problem("7", 1, 0)}, snmp); });
  held.waitUntilHeld();
  auto base = std::async(std::launch::async, [&] { table.Rebuild({trig("2", {suffix("6")})}, {}, kBase); });
  // The base build waits for the held one to publish; give it the time to
  // finish first if it would not.
  const bool finishedBeside = base.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
  held.release();
  problems.join();
  base.get();
  EXPECT_FALSE(finishedBeside) << "two builds published from the same version";
  EXPECT_EQ(contents(table), (Tables{{"::default::", {{kBase + ".%d.6", "2"}}}, {"::problem::", {{"1.7.%d.7", "7"}}}}));
  EXPECT_EQ(table.GetElementsCount(), 2);
}

// Readers during problem builds, with base builds beside them, see each
// version whole: the counts agree with the groups, the problem part is one
// build's (never a mix, never a part of one) and never an older one than
// they saw, and neither kind of build loses the other's part. Run under
// TSan this shows the publishing is sound.
TEST(MappingTableSnapshot, ReadersSeeWholeVersionsDuringBuilds) {
  MappingTable table;
  Snmp snmp;
  snmp.ProblemBaseOID = "1.7";
  constexpr int kRounds = 300;
  // Round r puts 1 + r % 7 triggers in problem, each with the event "r".
  auto size = [](int r) { return static_cast<std::size_t>(1 + r % 7); };
  std::vector<std::vector<zabbix::Trigger>> inProblem(kRounds + 1);
  std::vector<std::vector<zabbix::Event>> events(kRounds + 1);
  for (int r = 1; r <= kRounds; ++r) {
    for (std::size_t i = 0; i < size(r); ++i) {
      const std::string id = std::to_string(r * 100 + static_cast<int>(i));
      inProblem[r].push_back(problem(id, 1, 0));
      zabbix::Event e;
      e.EventID = std::to_string(r);
      e.ObjectID = id;
      events[r].push_back(std::move(e));
    }
  }
  std::vector<zabbix::Trigger> even, odd;
  for (int i = 0; i < 40; ++i) (i % 2 ? odd : even).push_back(trig(std::to_string(i), {suffix(std::to_string(i))}));

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    int last = 0;
    while (!done.load()) {
      const auto s = table.Snapshot();
      ASSERT_EQ(s->elements, countElements(s->groups));
      if (s->index) {
        ASSERT_EQ(s->MappedTriggerCount(), s->GetGroup(kDefaultGroup)->size());
        for (const auto& [addr, meta] : *s->GetGroup(kDefaultGroup)) ASSERT_TRUE(s->GetOidByTrigger(meta.TriggerID));
      }
      const auto g = s->GetGroup(kProblemGroup);
      if (!g) continue;
      ASSERT_FALSE(g->empty());
      ASSERT_TRUE(g->begin()->second.Event);
      const int round = std::stoi(g->begin()->second.Event->EventID);
      ASSERT_GE(round, last) << "an older problem part came back";
      last = round;
      ASSERT_EQ(g->size(), size(round));
      for (const auto& [addr, meta] : *g) {
        ASSERT_TRUE(meta.Event);
        ASSERT_EQ(meta.Event->EventID, std::to_string(round));
      }
      ASSERT_EQ(s->ProblemCount(), g->size());
      seen.fetch_add(1);
    }
  });
  std::thread base([&] {
    for (int i = 0; i < 60; ++i) table.Rebuild(i % 2 ? odd : even, {}, kBase);
  });
  for (int r = 1; r <= kRounds; ++r) table.RebuildProblemTriggers(inProblem[r], snmp, events[r]);
  base.join();
  // The reader checks at least one version with both parts (bounded: a
  // failed check ends it).
  for (int i = 0; i < 10000 && seen.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  reader.join();

  const auto last = table.Snapshot();
  EXPECT_EQ(last->ProblemCount(), size(kRounds));
  EXPECT_EQ(last->GetGroup(kProblemGroup)->begin()->second.Event->EventID, std::to_string(kRounds));
  EXPECT_EQ(last->MappedTriggerCount(), odd.size());  // the base build of i = 59
  EXPECT_TRUE(last->GetOidByTrigger("1"));
}

}  // namespace
}  // namespace relvane
