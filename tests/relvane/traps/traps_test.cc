// Trap preparation and the "/trap" handler against an in-memory Zabbix API,
// with their own tables and session directory; sending against a scripted
// master agent.
#include "relvane/traps/traps.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "relvane/layout/trigger_fields.h"
#include "agentx/client.h"
#include "agentx/pdu/error.h"
#include "agentx/pdu/header.h"
#include "support/captured_log.h"
#include "support/fake_agentx_master.h"
#include "support/fake_zabbix_api.h"
#include "support/sample_triggers.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testsupport::FakeZabbixApi;
using testsupport::taggedTrigger;

// Field bindings are named prefix, field number, index: field 5 of the row with suffix 7 is kBase
// followed by .5.7. The OID-suffix kind uses kBase as prefix and the problem kind uses
// kProblemTrapOID, while both carry kTrapOID as the value of snmpTrapOID.0.
const char kBase[] = "1.3.6.1.4.1.3043.7.55";
const char kTrapOID[] = "1.3.6.1.4.1.3043.0";
const char kProblemTrapOID[] = "1.3.6.1.4.1.3049.7.55";

// One binding as "OID TYPE VALUE".
std::string show(const agentx::pdu::Variable& v) {
  // The value is a variant, so the visitor picks its text by the alternative held. Strings get
  // quotes, which keeps an empty string apart from an absent value, shown as a dash. A duration
  // becomes the fixed word ticks, because the uptime differs from run to run and could not be
  // compared literally.
  std::string value = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "-";
        else if constexpr (std::is_same_v<T, std::string>) return "\"" + x + "\"";
        else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "ticks";
        else return std::to_string(x);
      },
      v.Value);
  // The type is printed as its AgentX code, so expected lists read 2 for Integer, 4 for Octet
  // String, 6 for Object Identifier, 66 for Gauge32 and 67 for TimeTicks.
  return v.Name.String() + " " + std::to_string(static_cast<int>(v.Type)) + " " + value;
}

std::vector<std::string> show(const agentx::pdu::Variables& vars) {
  std::vector<std::string> out;
  for (const auto& v : vars) out.push_back(show(v));
  return out;
}

// The id, priority and tags vary, and the other fields are fixed so that expected payloads can
// spell them out. The status 0 is sent inverted as 1 in field 7, and the two hosts come out joined
// as db01,web01 in field 10.
zabbix::Trigger zabbixTrigger(std::string id, std::int64_t priority, std::vector<zabbix::Tag> tags) {
  zabbix::Trigger t;
  t.TriggerID = std::move(id);
  t.Description = "Disk full";
  t.Expression = "last(/db/vfs)>90";
  t.Status = "0";
  t.Severity = priority;
  t.AlarmState = 1;
  t.State = 1;
  t.LastChange = 5000000123;  // beyond 32 bits: sent as its low 32 bits
  t.Tags = std::move(tags);
  t.Hosts = {{"10101", "db01"}, {"10102", "web01"}};
  return t;
}

// Counts what the traps report, as /metrics would.
class CountingObserver final : public TrapObserver {
 public:
  // The event text is the key of the count, so a status or a failure reason gets a counter of its
  // own, such as request 503. Tests can then compare the whole map and notice an event that should
  // not have been reported.
  void trapRequest(int status) override { add("request " + std::to_string(status)); }
  void notificationPrepared(bool problem) override { add(problem ? "prepared problem" : "prepared oidsuffix"); }
  void notificationSent() override { add("sent"); }
  void notificationFailed(NotifyFailure why) override { add("failed " + std::to_string(static_cast<int>(why))); }
  void notificationQueued() override { add("queued"); }
  void notificationsDropped(std::size_t n) override { add("dropped " + std::to_string(n)); }

  // Looks the key up with find rather than the index operator, which would insert a zero entry and
  // spoil later comparisons of the whole map.
  int count(const std::string& event) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(event);
    return it == counts_.end() ? 0 : it->second;
  }
  std::map<std::string, int> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  // The lock is needed because sends may finish on another thread than the test's, for example
  // after the HTTP answer was already given.
  void add(const std::string& event) {
    std::lock_guard lock(mu_);
    ++counts_[event];
  }
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

// The key holds the numeric value of the enum, so it is built from the enumerator and stays right
// if the enumerators are reordered.
const std::string kNoSession = "failed " + std::to_string(static_cast<int>(NotifyFailure::kNoSession));
const std::string kTimedOut = "failed " + std::to_string(static_cast<int>(NotifyFailure::kTimeout));

// What a Traps works with, owned by the test.
struct TrapParts {
  Snmp snmp;
  std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();
  FakeZabbixApi api;
  MappingTable table;
  SessionDirectory sessions;
  CountingObserver observer;
  // Room for 100 rows and a first number of 1, so the first notification sent in a test carries 1.
  std::unique_ptr<NotificationLog> log = NotificationLog::inMemory(100, 1);

  // The settings are seen live through the context: tests change snmp after the Traps was created
  // and expect the next call to follow the change.
  Traps::Context context() { return Traps::Context{snmp, startTime, api, table, sessions, observer, *log}; }
};

class TrapsTest : public ::testing::Test {
 protected:
  // The three triggers cover the outcomes of preparation. Trigger 7 has severity 4 and is mapped,
  // so both kinds work. Trigger 8 is mapped, but its severity 1 is below the minimum of 2, so the
  // problem kind refuses it. Trigger 9 passes with severity 3, but is missing from the mapping
  // table.
  void SetUp() override {
    p.snmp.TrapOID = kTrapOID;
    p.snmp.ProblemTrapOID = kProblemTrapOID;
    p.snmp.OIDSuffixTrapsEnabled = true;
    p.snmp.ProblemTrapsEnabled = true;
    p.snmp.ProblemMinSeverity = 2;
    p.api.setTriggers({zabbixTrigger("7", 4, {{"OIDSuffix", "7"}, {"team", "dba"}}),
                       zabbixTrigger("8", 1, {{"OIDSuffix", "8"}}), zabbixTrigger("9", 3, {{"Team", "x"}})});
    p.table.Rebuild({taggedTrigger("7", "7"), taggedTrigger("8", "8")}, {}, kBase);
  }
  // Created on first use, so a test can still change what is read at creation, such as the start
  // time. Later calls return the same object, and settings changed in between reach it through the
  // context.
  Traps& traps() {
    if (!traps_) {
      auto t = Traps::create(p.context());
      EXPECT_TRUE(t) << t.error().text();
      traps_ = std::move(*t);
    }
    return *traps_;
  }
  // Gives (none) for each success, including an empty optional from a kind that is switched off;
  // tests that care about the difference check has_value as well.
  std::string errorOf(const Result<std::optional<execution>>& r) { return r ? "(none)" : r.error().text(); }

  TrapParts p;
  // Declared after p, so it is destroyed first, while the parts its context refers to still exist.
  std::unique_ptr<Traps> traps_;
};

TEST_F(TrapsTest, OIDSuffixTrapCarriesTwelveBindings) {
  auto e = traps().prepOIDSuffixTrapExecution("7", "192.0.2.1");
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(e->has_value());
  EXPECT_EQ((*e)->ip, "192.0.2.1");
  EXPECT_EQ((*e)->trigger.TriggerID, "7");
  const std::string b = std::string(kBase) + ".";
  // Masking 5000000123 with 0xFFFFFFFF subtracts 4294967296 once and leaves 705032827, which is
  // the number expected in field 9.
  std::int32_t low = static_cast<std::int32_t>(static_cast<std::uint32_t>(5000000123LL & 0xFFFFFFFF));
  // The order matters as much as the contents: an SNMPv2 notification starts with sysUpTime.0 and
  // snmpTrapOID.0, and the ten fields follow by number. Each field OID ends in the suffix under
  // which the table maps the trigger.
  EXPECT_EQ(show((*e)->payload), (std::vector<std::string>{
                                     "1.3.6.1.2.1.1.3.0 67 ticks",
                                     "1.3.6.1.6.3.1.1.4.1.0 6 \"" + std::string(kTrapOID) + "\"",
                                     b + "1.7 2 7",
                                     b + "2.7 2 7",
                                     b + "3.7 4 \"last(/db/vfs)>90\"",
                                     b + "4.7 4 \"Disk full\"",
                                     b + "5.7 2 4",
                                     b + "6.7 2 1",
                                     b + "7.7 2 1",  // status "0" (enabled) reads 1
                                     b + "8.7 2 1",
                                     b + "9.7 2 " + std::to_string(low),
                                     b + "10.7 4 \"db01,web01\"",
                                 }));
}

TEST_F(TrapsTest, ProblemTrapCarriesEightBindings) {
  auto e = traps().prepProblemTrapExecution("7", "192.0.2.1");
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(e->has_value());
  const std::string b = std::string(kProblemTrapOID) + ".";
  std::int32_t low = static_cast<std::int32_t>(static_cast<std::uint32_t>(5000000123LL & 0xFFFFFFFF));
  // Compared with the OID-suffix kind, fields 1, 3, 6 and 7 are missing, and the prefix is the
  // problem trap OID. The value of snmpTrapOID.0 is the same for both kinds, so a receiver tells
  // them apart by the prefix of the fields.
  EXPECT_EQ(show((*e)->payload), (std::vector<std::string>{
                                     "1.3.6.1.2.1.1.3.0 67 ticks",
                                     "1.3.6.1.6.3.1.1.4.1.0 6 \"" + std::string(kTrapOID) + "\"",
                                     b + "2.7 2 7",
                                     b + "4.7 4 \"Disk full\"",
                                     b + "5.7 2 4",
                                     b + "8.7 2 1",
                                     b + "9.7 2 " + std::to_string(low),
                                     b + "10.7 4 \"db01,web01\"",
                                 }));
}

TEST_F(TrapsTest, FieldsFromTheTrigger) {
  // Field 7 inverts the status; host names are joined and only the last
  // separator goes; the uptime counts from the process start.
  p.startTime = std::chrono::system_clock::now() - 12345ms;
  struct Case {
    std::string status;
    std::vector<zabbix::Host> hosts;
    std::int32_t field7;
    std::string field10;
  };
  // Field 7 is 1 for status 0 and becomes 0 for 1 and also for an empty status. With no hosts
  // field 10 is empty. The host named b followed by a comma shows that exactly one separator is
  // removed: a,b,, becomes a,b, and the name keeps its own comma.
  const std::vector<Case> cases = {
      {"0", {}, 1, ""},
      {"1", {{"1", "a"}, {"2", "b"}}, 0, "a,b"},
      {"", {{"1", "a"}, {"2", "b,"}}, 0, "a,b,"},
  };
  for (const auto& c : cases) {
    zabbix::Trigger t = taggedTrigger("42", "3");
    t.Status = c.status;
    t.Hosts = c.hosts;
    // The %d in the template is the place of the field number, and the text after it is the index,
    // here suffix 3.
    auto vars = traps().createPayload(t, std::string(kBase) + ".%d.3", false);
    ASSERT_TRUE(vars) << vars.error().text();
    ASSERT_EQ(vars->size(), 2 + fieldCount(kOIDSuffixNotification));  // after sysUpTime and snmpTrapOID
    // The two leading bindings shift the fields by one position in this zero-based list: field 7
    // sits at index 8 and field 10 at index 11.
    EXPECT_EQ(std::get<std::int32_t>((*vars)[8].Value), c.field7) << c.status;
    EXPECT_EQ(std::get<std::string>((*vars)[11].Value), c.field10);
    auto up = std::get<std::chrono::nanoseconds>((*vars)[0].Value);
    // The uptime is at least the 12345 ms by which the start was moved back; the 60 seconds above
    // it leave room for a slow machine.
    EXPECT_GE(up, 12345ms);
    EXPECT_LT(up, 12345ms + 60s);
  }
}

TEST_F(TrapsTest, PayloadErrors) {
  zabbix::Trigger t = taggedTrigger("42", "3");
  struct Case {
    std::string tmpl;
    bool problem;
    std::string triggerID;
    std::string error;
  };
  // A template needs exactly one place for the field number, so two and none are both refused. The
  // index x3 fails as a suffix, while an id of 4x2 fails as a number; the last row shows the same
  // id failing for the problem kind.
  const std::vector<Case> cases = {
      {"1.3.6.%d.%d.3", false, "42", "wrong OID: 1.3.6.%d.%d.3"},
      {"1.3.6.1", false, "42", "wrong OID: 1.3.6.1"},
      {"1.3.6.%d.x3", false, "42", "invalid OIDSuffix x3"},
      {"1.3.6.%d.3", false, "4x2", "parsing \"4x2\""},
      {"1.3.6.%d.4x2", true, "4x2", "parsing \"4x2\""},
  };
  for (const auto& c : cases) {
    t.TriggerID = c.triggerID;
    auto vars = traps().createPayload(t, c.tmpl, c.problem);
    ASSERT_FALSE(vars) << c.tmpl;
    // Searching backwards from position 0 can match just at the start, so this checks a prefix and
    // leaves the rest of the parse error's wording open.
    EXPECT_EQ(vars.error().text().rfind(c.error, 0), 0u) << vars.error().text();
  }
}

TEST_F(TrapsTest, PreparationErrors) {
  // Unknown id: the API client's error, for both kinds.
  EXPECT_EQ(errorOf(traps().prepOIDSuffixTrapExecution("404", "")), "trigger '404' not found");
  // The API's text comes through unchanged, with no prefix for the kind.
  EXPECT_EQ(errorOf(traps().prepProblemTrapExecution("404", "")), "trigger '404' not found");
  // Known to Zabbix but not mapped: no OID-suffix trap, a problem trap still.
  EXPECT_EQ(errorOf(traps().prepOIDSuffixTrapExecution("9", "")), "trigger not found in map table: oid not found");
  // Trigger 9 has severity 3 against a minimum of 2, so with an empty tag filter nothing holds its
  // problem trap back, although it has no mapped OID.
  p.snmp.ProblemTagFilter = "";
  auto problem = traps().prepProblemTrapExecution("9", "");
  ASSERT_TRUE(problem) << problem.error().text();
  EXPECT_TRUE(problem->has_value());
  // A kind that is off gives nothing, no error, and asks Zabbix nothing.
  p.snmp.OIDSuffixTrapsEnabled = false;
  p.snmp.ProblemTrapsEnabled = false;
  // Taken after the earlier preparations, so the comparison at the end shows that a disabled kind
  // returns before it reaches the trigger read.
  int asked = p.api.count(FakeZabbixApi::Query::kTriggerByID);
  auto none = traps().prepOIDSuffixTrapExecution("7", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  none = traps().prepProblemTrapExecution("7", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(p.api.count(FakeZabbixApi::Query::kTriggerByID), asked);
}

TEST_F(TrapsTest, OnlyTheProblemKindHidesAcknowledgedProblems) {
  // Trigger 7's problem is acknowledged: with ProblemHideAck the problem
  // trap does not see it; the OID-suffix trap always does.
  p.api.setAcknowledged({"7"});
  // The same Traps serves both rounds, so the flag has to be read at each preparation rather than
  // once at creation.
  for (bool hideAck : {false, true}) {
    p.snmp.ProblemHideAck = hideAck;
    auto base = traps().prepOIDSuffixTrapExecution("7", "");
    ASSERT_TRUE(base) << base.error().text();
    EXPECT_TRUE(base->has_value());
    auto problem = traps().prepProblemTrapExecution("7", "");
    EXPECT_EQ(errorOf(problem), hideAck ? "trigger '7' not found" : "(none)") << hideAck;
    auto calls = p.api.calls();
    ASSERT_GE(calls.size(), 2u);
    // Each preparation makes one trigger read, the OID-suffix one first, so the last two recorded
    // calls belong to this round in that order. Preparing them the other way round would swap the
    // two checks below.
    const auto& asBase = calls[calls.size() - 2];
    const auto& asProblem = calls.back();
    EXPECT_EQ(asBase.query, FakeZabbixApi::Query::kTriggerByID);
    EXPECT_EQ(asBase.args, std::vector<std::string>{"7"});
    EXPECT_FALSE(asBase.hideAck);
    EXPECT_EQ(asProblem.query, FakeZabbixApi::Query::kTriggerByID);
    EXPECT_EQ(asProblem.hideAck, hideAck);
  }
}

TEST_F(TrapsTest, ProblemFilters) {
  struct Case {
    std::int64_t minSeverity;
    std::string tagFilter;
    std::int64_t severity;
    std::vector<zabbix::Tag> tags;
    std::string error;  // "" passes
  };
  // The minimum is inclusive: 3 passes against 3 and 2 does not. The tag filter compares tag names
  // with case and ignores the value, so team matches whatever it holds while Team does not. A
  // filter that is set also refuses a trigger with no tags.
  const std::vector<Case> cases = {
      {3, "", 3, {}, ""},
      {3, "", 2, {}, "trigger does not pass the severity filter"},
      {0, "team", 0, {{"team", "anything"}}, ""},
      {0, "team", 0, {{"Team", "x"}}, "triggers tags do not match the filter"},
      {0, "team", 0, {}, "triggers tags do not match the filter"},
      {4, "team", 3, {{"Team", "x"}}, "trigger does not pass the severity filter"},  // severity first
  };
  for (const auto& c : cases) {
    p.snmp.ProblemMinSeverity = c.minSeverity;
    p.snmp.ProblemTagFilter = c.tagFilter;
    zabbix::Trigger t;
    t.Severity = c.severity;
    t.Tags = c.tags;
    auto st = traps().matchCreationFilters(&t);
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.minSeverity << " " << c.tagFilter;
  }
  // A missing trigger is answered with an error instead of being dereferenced.
  auto st = traps().matchCreationFilters(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no trigger found");
  // Through the preparation: trigger 8 has severity 1 < 2.
  p.snmp.ProblemMinSeverity = 2;
  p.snmp.ProblemTagFilter = "";
  EXPECT_EQ(errorOf(traps().prepProblemTrapExecution("8", "")), "trigger does not pass the severity filter");
}

TEST_F(TrapsTest, InvalidTrapOIDIsRefusedAtStart) {
  // The cases are an empty OID, a part that is not a number, a leading dot and an empty part
  // between two dots.
  for (const char* bad : {"", "1.3.x", ".1.3.6", "1..3"}) {
    p.snmp.TrapOID = bad;
    // Calls create directly, since the fixture's traps() expects creation to succeed.
    auto t = Traps::create(p.context());
    ASSERT_FALSE(t) << bad;
    EXPECT_NE(t.error().text().find("TrapOID"), std::string::npos) << t.error().text();
    // The configuration check must refuse the same values with the same text, so an operator sees
    // one message whether the settings are checked or the daemon starts.
    auto st = Traps::checkConfiguration(p.snmp);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), t.error().text());
  }
}

TEST_F(TrapsTest, EmptyProblemTrapOIDFailsEachProblemTrap) {
  p.snmp.ProblemTrapOID = "";
  for (const char* id : {"7", "9"}) {
    // With the minimum severity at 0 the empty OID, not the severity filter, decides the result
    // for both triggers.
    p.snmp.ProblemMinSeverity = 0;
    EXPECT_EQ(errorOf(traps().prepProblemTrapExecution(id, "")),
              "failed to create trap content: SNMP.ProblemTrapOID is empty");
  }
  // The OID-suffix kind is not affected.
  auto e = traps().prepOIDSuffixTrapExecution("7", "");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->has_value());
}

// A Zabbix frontend that accepts and never answers: the trigger or event
// reads (as chosen) wait until let go, then answer from the fake.
class HungApi final : public zabbix::ZabbixApi {
 public:
  // Holds a reference to the fake, so answers, recorded calls and armed failures stay those of the
  // test's own fake once a read is let through.
  explicit HungApi(FakeZabbixApi& api) : api_(api) {}
  // Wakes readers that still wait. Where a Traps was declared after this object it is destroyed
  // earlier and waits for its reads, so such tests call release themselves instead of leaving it
  // to this destructor.
  ~HungApi() override { release(); }
  // Closes the gate for the chosen reads. The flags are examined when a read arrives, so one
  // instance can hang, be released and hang again within a test.
  void hang(bool triggers, bool events) {
    std::lock_guard lock(mu_);
    triggers_ = triggers;
    events_ = events;
    released_ = false;
  }
  // Opens the gate for whatever waits now and for later reads too, until hang or hangHidden closes
  // it again.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  const std::string& ZBXVersion() const override { return api_.ZBXVersion(); }
  Result<std::vector<zabbix::hostgroup>> GetHostgroups(const std::vector<std::string>& n) override {
    return api_.GetHostgroups(n);
  }
  Result<std::vector<zabbix::Trigger>> GetOIDSuffixTriggers() override { return api_.GetOIDSuffixTriggers(); }
  Result<std::vector<zabbix::Trigger>> GetProblemTriggers(bool h) override { return api_.GetProblemTriggers(h); }
  Result<std::vector<zabbix::Trigger>> GetHostGroupTriggers(bool c, const std::string& a,
                                                            const std::string& g) override {
    return api_.GetHostGroupTriggers(c, a, g);
  }
  // Only the reads with the acknowledged filter hang.
  void hangHidden() {
    // Sets a flag of its own, so the plain trigger read goes through while the one asking for the
    // acknowledged filter waits.
    std::lock_guard lock(mu_);
    hidden_ = true;
    released_ = false;
  }
  Result<zabbix::Trigger> GetTriggerByID(const std::string& id, bool h) override {
    {
      // The lock lives in this inner block, so it is given up before the call to the fake; a slow
      // answer then does not keep release or another read waiting.
      std::unique_lock lock(mu_);
      // A read passes when the gate is open or when it was not chosen. With hangHidden alone, h
      // equal to false passes at once and h equal to true waits.
      cv_.wait(lock, [&] { return released_ || !(triggers_ || (h && hidden_)); });
    }
    return api_.GetTriggerByID(id, h);
  }
  Result<std::vector<zabbix::Trigger>> GetTriggersByIDs(const std::vector<std::string>& ids, bool h) override {
    return api_.GetTriggersByIDs(ids, h);
  }
  Result<std::vector<zabbix::Event>> GetEventsByIDs(const std::vector<std::string>& ids) override {
    wait(&HungApi::events_);
    return api_.GetEventsByIDs(ids);
  }
  Result<std::vector<zabbix::Event>> GetProblems() override { return api_.GetProblems(); }

 private:
  // Takes a pointer to the flag member instead of its value, so the flag is read under the lock
  // each time the condition is evaluated.
  void wait(bool HungApi::*which) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || !(this->*which); });
  }
  FakeZabbixApi& api_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts released, so the object is a plain pass-through until a test asks for a hang.
  bool triggers_ = false, events_ = false, hidden_ = false, released_ = true;
};

// ---- the "/trap" handler, without a network: requests are built by hand.

platform::HttpRequest request(std::string method, std::string query, std::string body = "",
                              std::string contentType = "") {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.path = "/trap";
  r.rawQuery = std::move(query);
  r.body = std::move(body);
  // Leaves the header out when no type is given, so a request without a body type differs from one
  // with an empty type.
  if (!contentType.empty()) r.headers["Content-Type"] = contentType;
  r.remoteAddr = "127.0.0.1:5555";
  return r;
}

TEST(TrapTriggerID, QueryAndFormBody) {
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    platform::HttpRequest req;
    std::string want;  // "!" + start of the error
  };
  // The rows fix the precedence: the first of repeated values wins, a POST form body wins over the
  // query, and a content type with a charset is still a form. A bad escape in the body fails the
  // request even though the query holds a usable id, and a semicolon is refused instead of being
  // read as a separator.
  const std::vector<Case> cases = {
      {request("GET", "triggerid=7"), "7"},
      {request("GET", ""), ""},
      {request("GET", "triggerid=7&triggerid=8"), "7"},
      {request("POST", "triggerid=7", "triggerid=9", form), "9"},  // the body wins
      {request("POST", "", "triggerid=9", form + "; charset=utf-8"), "9"},
      {request("POST", "triggerid=7", "triggerid=9", "text/plain"), "7"},  // not a form
      {request("GET", "triggerid=7", "triggerid=9", form), "7"},          // GET bodies are not read
      {request("GET", "triggerid=%zz"), "!invalid URL escape \"%zz\""},
      {request("POST", "triggerid=7", "a=%z", form), "!invalid URL escape \"%z\""},
      {request("GET", "a=1;triggerid=7"), "!invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    auto id = getTriggerID(c.req);
    // The exclamation mark keeps an error text from being taken for an id in the comparison.
    std::string got = id ? *id : "!" + id.error().text();
    EXPECT_EQ(got, c.want) << c.req.method << " " << c.req.rawQuery << " " << c.req.body;
  }
}

TEST_F(TrapsTest, HandlerAnswersAndLogs) {
  CapturedLog log;
  struct Case {
    bool oidSuffix, problem;
    platform::HttpRequest req;
    int status;
    std::vector<std::string> lines;  // the handler's own lines, in order
  };
  platform::HttpRequest forwarded = request("GET", "triggerid=404");
  forwarded.headers["X-Forwarded-For"] = "10.1.1.1, 203.0.113.9";
  forwarded.headers["X-Real-Ip"] = "198.51.100.7";
  // Without X-Forwarded-For the handler falls back to X-Real-Ip, and without either to the peer
  // address.
  platform::HttpRequest realIP = request("GET", "triggerid=404");
  realIP.headers["X-Real-Ip"] = "198.51.100.7";
  // With both kinds on, one failed preparation does not decide the answer. For trigger 9 the base
  // trap fails as unmapped, but the problem trap is prepared, so the status follows its delivery.
  // In the last row the form body names trigger 7 and replaces the unknown 404 of the query.
  const std::vector<Case> cases = {
      {false, false, request("GET", "triggerid=7"), 400,
       {"Error while handling trap: \"trap generation disabled\""}},
      {true, true, request("GET", "triggerid=%zz"), 400,
       {"Error while handling trap [f:127.0.0.1]: \"invalid URL escape \"%zz\"\""}},
      {true, true, request("GET", "triggerid=404"), 404,
       {"Error while handling base trap [f:127.0.0.1,t:404]: trigger '404' not found",
        "Error while handling problem trap [f:127.0.0.1,t:404]: trigger '404' not found"}},
      {true, true, forwarded, 404,
       {"Error while handling base trap [f:203.0.113.9,t:404]: trigger '404' not found",
        "Error while handling problem trap [f:203.0.113.9,t:404]: trigger '404' not found"}},
      {false, true, realIP, 404,
       {"Error while handling problem trap [f:198.51.100.7,t:404]: trigger '404' not found"}},
      {false, true, request("GET", "triggerid=8"), 404,
       {"Error while handling problem trap [f:127.0.0.1,t:8]: trigger does not pass the severity filter"}},
      {true, true, request("GET", ""), 404,
       {"Error while handling base trap [f:127.0.0.1,t:]: trigger '' not found",
        "Error while handling problem trap [f:127.0.0.1,t:]: trigger '' not found"}},
      // Prepared, but not delivered (there is no session here): 503.
      {true, true, request("GET", "triggerid=9"), 503,
       {"Error while handling base trap [f:127.0.0.1,t:9]: trigger not found in map table: oid not found"}},
      {true, false, request("POST", "triggerid=404", "triggerid=7", "application/x-www-form-urlencoded"), 503, {}},
  };
  for (const auto& c : cases) {
    // Set again for each row, since the Traps and its settings are shared by the whole table.
    p.snmp.OIDSuffixTrapsEnabled = c.oidSuffix;
    p.snmp.ProblemTrapsEnabled = c.problem;
    p.snmp.ProblemMinSeverity = 2;
    platform::HttpResponse resp;
    // The captured log keeps growing over the rows; the size before the call marks where this
    // request's own lines begin.
    std::size_t before = log.texts().size();
    traps().trapHandler(c.req, resp);
    EXPECT_EQ(resp.status, c.status) << c.req.rawQuery;
    // A 400 or 404 has an empty body; the reason goes to the log. A 503 says in its body why a
    // retry makes sense.
    EXPECT_EQ(resp.body, c.status == 503 ? "notification not delivered: no AgentX session\n" : "");
    auto all = log.texts();
    std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Sending fails here (no sessions); only the preparation's lines are
    // compared.
    std::erase_if(lines, [](const std::string& l) { return l.find("no AgentX session") != std::string::npos; });
    EXPECT_EQ(lines, c.lines) << c.req.rawQuery << "\n" << log.dump();
  }
  // Each prepared execution was sent before the answer.
  EXPECT_EQ(log.count("Error while handling trap [f:127.0.0.1,t:9]: problem notification: no AgentX session"), 1u);
  // Both the problem and the OID-suffix notification got as far as the send, each from a different
  // row of the table: trigger 9 for one, trigger 7 for the other.
  EXPECT_EQ(log.count("Error while handling trap [f:127.0.0.1,t:7]: OID-suffix notification: no AgentX session"), 1u);
  // Every request counted with its status, each prepared one by its kind,
  // and both sends as failed for want of a session.
  EXPECT_EQ(p.observer.counts(), (std::map<std::string, int>{{"request 400", 2},
                                                             {"request 404", 5},
                                                             {"request 503", 2},
                                                             {"prepared problem", 1},
                                                             {"prepared oidsuffix", 1},
                                                             {kNoSession, 2}}));
}

// Nothing prepared: 404 only when the trigger is known not to be sent; a
// Zabbix that failed, or a table never built, is a 503 a caller retries.
TEST_F(TrapsTest, NothingPreparedIs404Or503) {
  CapturedLog log;
  struct Case {
    const char* name;
    // Run just before the request, so a failure is armed for the row that needs it and cannot be
    // used up by an earlier one.
    std::function<void()> setUp;
    const char* query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"gone", [] {}, "triggerid=404", 404, ""},
      {"filtered out, not mapped", [] {}, "triggerid=8", 404, ""},  // severity 1 < 2; 8 is mapped
      {"zabbix failed for both kinds",
       [&] { p.api.failNext(FakeZabbixApi::Query::kTriggerByID, Error("Post \"x\": connection refused"), 2); },
       "triggerid=7", 503, "trigger not read: Post \"x\": connection refused\n"},
  };
  for (const auto& c : cases) {
    c.setUp();
    // The case is recognised by its name, so a new name needs a change here too. For trigger 8 the
    // OID-suffix kind has to be off: the trigger is mapped and would be prepared, and the answer
    // would be a delivery failure instead of the 404 of the severity filter.
    p.snmp.OIDSuffixTrapsEnabled = std::string(c.name) != "filtered out, not mapped";
    platform::HttpResponse resp;
    traps().trapHandler(request("GET", c.query), resp);
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
  }
}

TEST(TrapsBeforeTheFirstBuild, UnmappedIsNotKnownYet) {
  CapturedLog log;
  // Uses its own parts instead of the fixture, whose SetUp already builds the mapping table.
  TrapParts p;
  p.snmp.TrapOID = kTrapOID;
  p.snmp.OIDSuffixTrapsEnabled = true;
  p.api.setTriggers({zabbixTrigger("7", 4, {{"OIDSuffix", "7"}})});
  auto traps = Traps::create(p.context());
  ASSERT_TRUE(traps);
  platform::HttpResponse resp;
  (*traps)->trapHandler(request("GET", "triggerid=7"), resp);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "trigger not read: mapping table not built yet\n");
  // A rebuild with no triggers still counts as built. From then on a missing mapping is a definite
  // answer, so the same request changes from 503 to 404.
  p.table.Rebuild({}, {}, kBase);
  resp = {};
  (*traps)->trapHandler(request("GET", "triggerid=7"), resp);
  EXPECT_EQ(resp.status, 404);
}

TEST_F(TrapsTest, OneTriggerReadServesBothKinds) {
  // Both kinds come from one trigger read: a failing read fails both, with
  // the API's text, and is a 503 the caller retries.
  CapturedLog log;
  // Arms a single failure. If each kind read the trigger for itself, the second read would succeed
  // and just one of them would fail.
  p.api.failNext(FakeZabbixApi::Query::kTriggerByID, Error("Post \"x\": connection refused"));
  platform::HttpResponse resp;
  traps().trapHandler(request("GET", "triggerid=7"), resp);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "trigger not read: Post \"x\": connection refused\n");
  // The one failure is logged once for each kind, so the log shows that neither notification was
  // made.
  EXPECT_EQ(log.count("Error while handling base trap [f:127.0.0.1,t:7]: Post \"x\": connection refused"), 1u);
  EXPECT_EQ(log.count("Error while handling problem trap [f:127.0.0.1,t:7]: Post \"x\": connection refused"), 1u);
  EXPECT_EQ(p.api.count(FakeZabbixApi::Query::kTriggerByID), 1);
  // The next call reads once again and prepares both.
  resp = {};
  traps().trapHandler(request("GET", "triggerid=7"), resp);
  EXPECT_EQ(p.observer.count("prepared problem"), 1);
  EXPECT_EQ(p.observer.count("prepared oidsuffix"), 1);
  // One read for the failed request and one for this one: preparing two notifications adds no
  // second read.
  EXPECT_EQ(p.api.count(FakeZabbixApi::Query::kTriggerByID), 2);
  // Without an event id in the call no event is looked up.
  EXPECT_EQ(p.api.count(FakeZabbixApi::Query::kEventsByIDs), 0);
}

TEST(TrapParams, EventIdsUpdateAndMacrosLeftUnexpanded) {
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    platform::HttpRequest req;
    std::string trigger, event, recovery;
    bool update;
  };
  // An event id counts when it is a positive decimal number: 0, -5, a macro and 21 digits all
  // become empty, while the largest unsigned 64-bit value is kept. A recovery id is dropped when
  // the problem's id is unusable, as in the fifth row. For update, 1 and true turn it on and 0
  // does not.
  const std::vector<Case> cases = {
      {request("GET", "triggerid=7"), "7", "", "", false},
      {request("GET", "triggerid=7&eventid=1001"), "7", "1001", "", false},
      {request("GET", "triggerid=7&eventid=1001&recoveryeventid=1002"), "7", "1001", "1002", false},
      // A problem operation leaves the recovery macro as it is.
      {request("GET", "triggerid=7&eventid=1001&recoveryeventid=%7BEVENT.RECOVERY.ID%7D"), "7", "1001", "", false},
      {request("GET", "triggerid=7&eventid=%7BEVENT.ID%7D&recoveryeventid=1002"), "7", "", "", false},
      {request("GET", "triggerid=7&eventid=0"), "7", "", "", false},
      {request("GET", "triggerid=7&eventid=-5"), "7", "", "", false},
      {request("GET", "triggerid=7&eventid=123456789012345678901"), "7", "", "", false},  // 21 digits
      {request("GET", "triggerid=7&eventid=18446744073709551615"), "7", "18446744073709551615", "", false},
      {request("POST", "eventid=1", "triggerid=7&eventid=1001&update=1", form), "7", "1001", "", true},
      {request("GET", "triggerid=7&eventid=1001&update=true"), "7", "1001", "", true},
      {request("GET", "triggerid=7&eventid=1001&update=0"), "7", "1001", "", false},
  };
  for (const auto& c : cases) {
    auto p = getTrapParams(c.req);
    ASSERT_TRUE(p) << c.req.rawQuery;
    EXPECT_EQ(p->triggerID, c.trigger) << c.req.rawQuery;
    EXPECT_EQ(p->eventID, c.event) << c.req.rawQuery;
    EXPECT_EQ(p->recoveryEventID, c.recovery) << c.req.rawQuery;
    EXPECT_EQ(p->update, c.update) << c.req.rawQuery;
  }
  // A broken escape fails the whole call, unlike an unusable id, which is treated as if it had not
  // been given.
  EXPECT_FALSE(getTrapParams(request("GET", "triggerid=7&eventid=%zz")));
}

// The notifications state the named event, not the trigger as it is by the
// time the call arrives: here trigger 7 resolved long since.
TEST_F(TrapsTest, NotificationsStateTheNamedEvent) {
  // The current state differs from the events in each value sent: alarm state 0, severity 2 and
  // time 1700000999. A payload built from the trigger by mistake would therefore not match.
  zabbix::Trigger resolved = zabbixTrigger("7", 2, {{"OIDSuffix", "7"}});
  resolved.AlarmState = 0;
  resolved.LastChange = 1700000999;
  p.api.setTriggers({resolved, zabbixTrigger("8", 4, {{"OIDSuffix", "8"}})});
  // Event 1001 was closed by 1002, 1003 is acknowledged and still open, and 2001 belongs to
  // trigger 8. The recovery event has severity 0 of its own, so an expected 5 must come from the
  // problem event.
  p.api.setEvents({
      {"1001", "7", 1700000000, 1, 5, false, "1002"},
      {"1002", "7", 1700000060, 0, 0, false, "0"},
      {"1003", "7", 1700000100, 1, 3, true, "0"},
      {"2001", "8", 1700000000, 1, 4, false, "0"},
  });
  const std::string b = std::string(kProblemTrapOID) + ".";
  const std::string ev = "1.3.6.1.4.1.3043.8.3.";
  const std::string update = "1.3.6.1.4.1.3043.8.0.4";
  struct Case {
    const char* name;
    std::string query;
    std::string clearTrapOID;
    std::string error;                 // "" prepared
    std::vector<std::string> payload;  // the problem kind's, from snmpTrapOID.0 on
  };
  // Builds the expected problem payload without the uptime: the trap OID, six fields, and three
  // more bindings when an event is named. An empty id leaves those three out, as a call without an
  // event sends none.
  auto bindings = [&](std::string trapOID, int value, std::int64_t when, int severity, std::string id,
                      std::string recovery, int ack) {
    std::vector<std::string> v = {"1.3.6.1.6.3.1.1.4.1.0 6 \"" + trapOID + "\"", b + "2.7 2 7",
                                  b + "4.7 4 \"Disk full\"", b + "5.7 2 " + std::to_string(severity),
                                  b + "8.7 2 " + std::to_string(value), b + "9.7 2 " + std::to_string(when),
                                  b + "10.7 4 \"db01,web01\""};
    if (!id.empty()) {
      v.push_back(ev + "1.0 4 \"" + id + "\"");
      v.push_back(ev + "2.0 4 \"" + recovery + "\"");
      // Written as an SNMP TruthValue: 1 for acknowledged, 2 for not.
      v.push_back(ev + "3.0 2 " + std::to_string(ack));
    }
    return v;
  };
  // A problem keeps its own time and value although the trigger has resolved since; a recovery
  // takes value 0 and time 1700000060 but the problem's severity 5. The update after the close
  // reads 0 as well, with the problem's time 1700000000 and recovery id 1002 found in the event.
  // The clear trap OID applies to a resolved state, not to an open problem, and an update keeps
  // its own OID.
  const std::vector<Case> cases = {
      {"the problem, resolved since", "triggerid=7&eventid=1001", "", "",
       bindings(kTrapOID, 1, 1700000000, 5, "1001", "", 2)},
      {"its recovery", "triggerid=7&eventid=1001&recoveryeventid=1002", "", "",
       bindings(kTrapOID, 0, 1700000060, 5, "1001", "1002", 2)},
      {"a recovery with its own trap OID", "triggerid=7&eventid=1001&recoveryeventid=1002",
       "1.3.6.1.4.1.3043.8.0.5", "", bindings("1.3.6.1.4.1.3043.8.0.5", 0, 1700000060, 5, "1001", "1002", 2)},
      {"a problem keeps the trap OID", "triggerid=7&eventid=1001", "1.3.6.1.4.1.3043.8.0.5", "",
       bindings(kTrapOID, 1, 1700000000, 5, "1001", "", 2)},
      {"unexpanded recovery macro", "triggerid=7&eventid=1001&recoveryeventid={EVENT.RECOVERY.ID}", "", "",
       bindings(kTrapOID, 1, 1700000000, 5, "1001", "", 2)},
      {"an acknowledgement", "triggerid=7&eventid=1003&update=1", "", "",
       bindings(update, 1, 1700000100, 3, "1003", "", 1)},
      {"an update after the close", "triggerid=7&eventid=1001&update=1", "1.3.6.1.4.1.3043.8.0.5", "",
       bindings(update, 0, 1700000000, 5, "1001", "1002", 2)},
      {"no event: the trigger as it is", "triggerid=7&eventid={EVENT.ID}", "", "",
       bindings(kTrapOID, 0, 1700000999, 2, "", "", 0)},
      {"no event, resolved, with a clear trap OID", "triggerid=7", "1.3.6.1.4.1.3043.8.0.5", "",
       bindings("1.3.6.1.4.1.3043.8.0.5", 0, 1700000999, 2, "", "", 0)},
      {"another trigger's event", "triggerid=7&eventid=2001", "", "event '2001' is not a problem of trigger '7'", {}},
      {"a recovery as the problem", "triggerid=7&eventid=1002", "", "event '1002' is not a problem of trigger '7'", {}},
      {"a problem as the recovery", "triggerid=7&eventid=1001&recoveryeventid=1003", "",
       "event '1003' is not a recovery of trigger '7'", {}},
      {"an unknown event", "triggerid=7&eventid=9999", "", "event '9999' not found", {}},
  };
  p.snmp.ProblemMinSeverity = 0;
  for (const auto& c : cases) {
    p.snmp.ClearTrapOID = c.clearTrapOID;
    auto params = getTrapParams(request("GET", c.query));
    ASSERT_TRUE(params) << c.name;
    // prepareBoth returns its two results through references, so they start as successes without a
    // value, the same state a disabled kind reports.
    Result<std::optional<execution>> base = std::optional<execution>(), problem = std::optional<execution>();
    int triggerReads = p.api.count(FakeZabbixApi::Query::kTriggerByID);
    traps().prepareBoth(*params, "192.0.2.1", base, problem);
    // The named event adds no further trigger read, whatever the outcome of the case.
    EXPECT_EQ(p.api.count(FakeZabbixApi::Query::kTriggerByID), triggerReads + 1) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(problem), c.error) << c.name;
      EXPECT_EQ(errorOf(base), c.error) << c.name;
      ASSERT_FALSE(problem);
      // The error kind matters as much as the text: Zabbix answered, so a retry cannot help, and
      // the handler turns kNotFound into a 404.
      EXPECT_EQ(problem.error().kind(), ErrorKind::kNotFound) << c.name;
      continue;
    }
    ASSERT_TRUE(problem && problem->has_value()) << c.name << ": " << errorOf(problem);
    ASSERT_TRUE(base && base->has_value()) << c.name << ": " << errorOf(base);
    auto got = show((*problem)->payload);
    got.erase(got.begin());  // sysUpTime.0
    EXPECT_EQ(got, c.payload) << c.name;
    EXPECT_EQ((*problem)->kind, NotificationKind::kProblem);
    EXPECT_EQ((*base)->kind, NotificationKind::kOIDSuffix);
    // The OID-suffix kind states the same event, with the same additions.
    auto baseGot = show((*base)->payload);
    // With an event the base list has 15 entries and the problem list 10 once its uptime is gone;
    // without one it is 12 and 7. The difference is 5 either way.
    ASSERT_EQ(baseGot.size(), got.size() + 5) << c.name;  // fields 1, 3, 6, 7 and sysUpTime.0
    EXPECT_EQ(baseGot[1], got[0]) << c.name;
    // The first seven entries of got are the trap OID and six fields, so the tail beyond them is
    // the event's part: three entries with an event, none without. The base payload must end in
    // the same tail.
    EXPECT_EQ(std::vector<std::string>(baseGot.end() - (got.size() - 7), baseGot.end()),
              std::vector<std::string>(got.begin() + 7, got.end()))
        << c.name;
    EXPECT_EQ((*base)->trigger.AlarmState, (*problem)->trigger.AlarmState) << c.name;
  }
  // Event ids that are not numbers ask nothing of event.get.
  auto calls = p.api.calls();
  for (const auto& call : calls)
    if (call.query == FakeZabbixApi::Query::kEventsByIDs) {
      // An unexpanded macro has to be dropped while the parameters are read; if it were passed on,
      // event.get would be asked for an id that is not a number.
      for (const auto& id : call.args) EXPECT_TRUE(id.find('{') == std::string::npos) << id;
    }
}

TEST_F(TrapsTest, EventReadFailureIsRetried) {
  CapturedLog log;
  p.api.setEvents({{"1001", "7", 1700000000, 1, 5, false, "0"}});
  // The event is known and just its read fails, so this 503 comes from the failure and not from a
  // missing event.
  p.api.failNext(FakeZabbixApi::Query::kEventsByIDs, Error("Post \"x\": connection refused"));
  platform::HttpResponse resp;
  traps().trapHandler(request("GET", "triggerid=7&eventid=1001"), resp);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "trigger not read: Post \"x\": connection refused\n");
  // Gone for good: 404, no retry helps.
  resp = {};
  traps().trapHandler(request("GET", "triggerid=7&eventid=1002"), resp);
  EXPECT_EQ(resp.status, 404);
}

// Zabbix's API down while its alerter calls: the caller's facts, from a
// caller the access rules admitted, marked; never over what Zabbix answered.
TEST_F(TrapsTest, CallerFactsWhenZabbixCannotBeRead) {
  CapturedLog log;
  p.snmp.ProblemMinSeverity = 0;
  p.api.setEvents({{"1001", "7", 1700000000, 1, 4, false, "0"}});
  // These are the facts a caller may state itself: value, severity, clock, acknowledgement, name,
  // expression and hosts. The name and the expression are percent-encoded, so the description
  // checked later has passed through decoding.
  const std::string facts = "&value=1&severity=5&clock=1700000000&acknowledged=No&name=Disk%20full%20on%20db01"
                            "&expression=last(/db01/vfs)%3E90&hosts=db01";
  const Error down("Post \"x\": connection refused");
  struct Case {
    const char* name;
    bool vouched;
    std::string query;
    bool failTrigger, failEvents;
    std::string error;  // "" prepared from the caller's facts
    std::string description;
  };
  // Facts are used when the caller is vouched for, names an event and states enough of them; each
  // error row takes one of these away, and the last one has no clock. When the trigger itself
  // could be read, its own description stays, and the event's facts replace the state, severity
  // and time.
  const std::vector<Case> cases = {
      {"API down, vouched", true, "triggerid=7&eventid=1001" + facts, true, true, "", "Disk full on db01"},
      {"only the event read failed: the trigger's own fields", true, "triggerid=7&eventid=1001" + facts, false, true, "",
       "Disk full"},
      {"caller not vouched for", false, "triggerid=7&eventid=1001" + facts, true, true, down.text(), ""},
      {"no facts", true, "triggerid=7&eventid=1001", true, true, down.text(), ""},
      {"facts without an event id", true, "triggerid=7" + facts, true, false, down.text(), ""},
      {"half the facts", true, "triggerid=7&eventid=1001&value=1&severity=5", true, true, down.text(), ""},
  };
  for (const auto& c : cases) {
    // Whether the caller is vouched for is part of the context, so each row needs its own Traps.
    auto ctx = p.context();
    ctx.callerVouched = c.vouched;
    auto traps = Traps::create(ctx);
    ASSERT_TRUE(traps);
    if (c.failTrigger) p.api.failNext(FakeZabbixApi::Query::kTriggerByID, down);
    // Armed just for rows that name an event. Without an event id that read does not take place,
    // and the failure would be left for the next row.
    if (c.failEvents) p.api.failNext(FakeZabbixApi::Query::kEventsByIDs, down);
    auto params = getTrapParams(request("GET", c.query));
    ASSERT_TRUE(params) << c.name;
    Result<std::optional<execution>> base = std::optional<execution>(), problem = std::optional<execution>();
    (*traps)->prepareBoth(*params, "", base, problem);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(problem), c.error) << c.name;
      ASSERT_FALSE(problem);
      // Must not be kNotFound, which would become a 404 and tell the caller to give up although
      // Zabbix never answered.
      EXPECT_NE(problem.error().kind(), ErrorKind::kNotFound) << c.name;  // a 503: retried
      continue;
    }
    ASSERT_TRUE(problem && problem->has_value()) << c.name << ": " << errorOf(problem);
    ASSERT_TRUE(base && base->has_value()) << c.name << ": " << errorOf(base);  // the table still maps it
    const execution& e = **problem;
    ASSERT_TRUE(e.event);
    EXPECT_TRUE(e.event->fromCaller);
    EXPECT_EQ(e.event->eventID, "1001");
    // The state, severity and time come from the facts even when the trigger read worked: the
    // fake's trigger 7 has severity 4 and another time of change.
    EXPECT_EQ(e.trigger.AlarmState, 1);
    EXPECT_EQ(e.trigger.Severity, 5);
    EXPECT_EQ(e.trigger.LastChange, 1700000000);
    EXPECT_EQ(e.trigger.Description, c.description) << c.name;
  }
  // Zabbix answered that the event is not the trigger's: no facts override it.
  auto ctx = p.context();
  ctx.callerVouched = true;
  auto traps = Traps::create(ctx);
  ASSERT_TRUE(traps);
  // Event 1001 belongs to trigger 7, so naming trigger 8 gives a definite refusal. Complete facts
  // from a vouched caller do not turn it into a notification.
  auto params = getTrapParams(request("GET", "triggerid=8&eventid=1001" + facts));
  ASSERT_TRUE(params);
  Result<std::optional<execution>> base = std::optional<execution>(), problem = std::optional<execution>();
  (*traps)->prepareBoth(*params, "", base, problem);
  EXPECT_EQ(errorOf(problem), "event '1001' is not a problem of trigger '8'");
  // A tag filter cannot be judged without Zabbix: retried, not sent.
  p.snmp.ProblemTagFilter = "team";
  // Both failures are armed again, since the earlier ones were used up by the rows above.
  p.api.failNext(FakeZabbixApi::Query::kTriggerByID, down);
  p.api.failNext(FakeZabbixApi::Query::kEventsByIDs, down);
  params = getTrapParams(request("GET", "triggerid=7&eventid=1001" + facts));
  ASSERT_TRUE(params);
  (*traps)->prepareBoth(*params, "", base, problem);
  EXPECT_EQ(errorOf(problem), "trigger not read, so its tags are unknown to SNMP.ProblemTagFilter");
  // The tag filter belongs to the problem kind, so the OID-suffix notification still goes out from
  // the facts in the same call.
  ASSERT_TRUE(base && base->has_value());
  EXPECT_TRUE((*base)->event->fromCaller);
}

// A frontend that hangs costs the read deadline, not the answer deadline:
// then a vouched caller's facts are prepared as when the read fails, and
// without them the request fails as a retry's business (503, not 404).
TEST_F(TrapsTest, AHungFrontendCostsTheReadDeadline) {
  p.snmp.ProblemMinSeverity = 0;
  p.api.setEvents({{"1001", "7", 1700000000, 1, 4, false, "0"}});
  const std::string facts = "&value=1&severity=5&clock=1700000000&acknowledged=No&name=Disk%20full%20on%20db01"
                            "&expression=last(/db01/vfs)%3E90&hosts=db01,web01";
  // Reading gets a part of the answer deadline, so time is left to send and answer. With the 400
  // ms used below that part is 200 ms, which is where the 0.2s in the expected errors comes from.
  EXPECT_EQ(Traps::readDeadline(Traps::kAnswerDeadline), 7s);
  EXPECT_EQ(Traps::readDeadline(400ms), 200ms);
  struct Case {
    const char* name;
    bool vouched;
    std::string query;
    bool hangTrigger, hangEvents;
    std::string error;        // "" prepared from the caller's facts
    std::string description;  // of the facts' trigger
    ErrorKind kind = ErrorKind::kTimeout;
  };
  // The hanging reads, not the facts alone, decide what is kept: if the trigger was read, its
  // description stays, otherwise the facts supply one. In the last row the event read was answered
  // with unknown, so the complete facts are not used and the result is a 404 rather than a retry.
  const std::vector<Case> cases = {
      {"both reads hang, vouched", true, "triggerid=7&eventid=1001" + facts, true, true, "", "Disk full on db01"},
      {"only the event read hangs: the trigger's own fields", true, "triggerid=7&eventid=1001" + facts, false, true,
       "", "Disk full"},
      {"only the trigger read hangs", true, "triggerid=7&eventid=1001" + facts, true, false, "", "Disk full on db01"},
      {"not vouched", false, "triggerid=7&eventid=1001" + facts, true, true, "no answer from Zabbix within 0.2s", ""},
      {"no facts", true, "triggerid=7&eventid=1001", true, true, "no answer from Zabbix within 0.2s", ""},
      {"no event", true, "triggerid=7" + facts, true, false, "no answer from Zabbix within 0.2s", ""},
      // Zabbix answered the event read: what it said stands.
      {"the trigger read hangs, the event is unknown", true, "triggerid=7&eventid=1002" + facts, true, false,
       "event '1002' not found", "", ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the Traps, so it outlives it; reads of that Traps may still be inside this
    // object when a case ends.
    HungApi hung(p.api);
    Traps::Context ctx{p.snmp, p.startTime, hung, p.table, p.sessions, p.observer, *p.log};
    ctx.answerDeadline = 400ms;
    ctx.callerVouched = c.vouched;
    auto traps = Traps::create(ctx);
    ASSERT_TRUE(traps);
    // Closed after creation, so nothing done while the Traps is set up can get stuck.
    hung.hang(c.hangTrigger, c.hangEvents);
    auto params = getTrapParams(request("GET", c.query));
    ASSERT_TRUE(params);
    Result<std::optional<execution>> base = std::optional<execution>(), problem = std::optional<execution>();
    const auto start = std::chrono::steady_clock::now();
    (*traps)->prepareBoth(*params, "", base, problem);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the call really waited for the hanging read. The upper bound
    // shows that two hanging reads share one allowance, since 200 ms for each in turn would reach
    // 400 ms.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 400ms);
    hung.release();  // the late answers are dropped; the Traps waits for them
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(problem), c.error);
      // Both kinds depend on the same reads, so they fail with the same text.
      EXPECT_EQ(errorOf(base), c.error);
      ASSERT_FALSE(problem);
      EXPECT_EQ(problem.error().kind(), c.kind);
      continue;
    }
    ASSERT_TRUE(problem && problem->has_value()) << errorOf(problem);
    ASSERT_TRUE(base && base->has_value()) << errorOf(base);
    const execution& e = **problem;
    ASSERT_TRUE(e.event);
    EXPECT_TRUE(e.event->fromCaller);
    EXPECT_EQ(e.trigger.AlarmState, 1);
    EXPECT_EQ(e.trigger.Severity, 5);
    EXPECT_EQ(e.trigger.Description, c.description);
    // With the trigger unread, the host list comes from the facts: db01,web01 is split at the
    // comma and gives two hosts.
    if (c.hangTrigger) {
      ASSERT_EQ(e.trigger.Hosts.size(), 2u);
      EXPECT_EQ(e.trigger.Hosts[1].Hostname, "web01");
    }
  }
}

// Both kinds with ProblemHideAck read the trigger twice: the filtered read
// is bounded as the first one is, so a late answer sends nothing after the
// request was answered.
TEST_F(TrapsTest, TheAcknowledgedFilterReadIsBoundedToo) {
  // This setting makes a second trigger read necessary: the OID-suffix kind must see an
  // acknowledged trigger, while the problem kind must not.
  p.snmp.ProblemHideAck = true;
  p.snmp.ProblemMinSeverity = 0;
  HungApi hung(p.api);
  Traps::Context ctx{p.snmp, p.startTime, hung, p.table, p.sessions, p.observer, *p.log};
  ctx.answerDeadline = 400ms;
  auto traps = Traps::create(ctx);
  ASSERT_TRUE(traps);
  // Lets the first, unfiltered read through, so the whole waiting time measured below belongs to
  // the filtered one.
  hung.hangHidden();
  auto params = getTrapParams(request("GET", "triggerid=7"));
  ASSERT_TRUE(params);
  Result<std::optional<execution>> base = std::optional<execution>(), problem = std::optional<execution>();
  const auto start = std::chrono::steady_clock::now();
  (*traps)->prepareBoth(*params, "", base, problem);
  const auto took = std::chrono::steady_clock::now() - start;
  // Needed before the Traps goes out of scope, because its destruction waits for the read that is
  // still held.
  hung.release();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 400ms);
  // The unfiltered read was answered, so the OID-suffix kind is complete and does not suffer from
  // the hanging one.
  ASSERT_TRUE(base && base->has_value()) << errorOf(base);
  EXPECT_EQ(errorOf(problem), "no answer from Zabbix within 0.2s");
  ASSERT_FALSE(problem);
  EXPECT_EQ(problem.error().kind(), ErrorKind::kTimeout);
}

TEST_F(TrapsTest, HeadSendsNothing) {
  CapturedLog log;
  platform::HttpResponse resp;
  // HEAD may not cause anything to be sent, so it is refused before the trigger is read, and the
  // Allow header names the methods that work.
  traps().trapHandler(request("HEAD", "triggerid=7"), resp);
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(resp.headers, (std::vector<std::pair<std::string, std::string>>{{"Allow", "GET, POST"}}));
  EXPECT_EQ(p.api.calls().size(), 0u);
  // The refused request is still counted under its status, and nothing appears as prepared or
  // failed.
  EXPECT_EQ(p.observer.counts(), (std::map<std::string, int>{{"request 405", 1}}));
}

TEST_F(TrapsTest, HiddenAcknowledgedEventIsNotAProblemTrap) {
  p.snmp.ProblemHideAck = true;
  p.snmp.ProblemMinSeverity = 0;
  // The two events differ in the acknowledged flag, false for 1001 and true for 1003, which is
  // what the hidden value in the loop follows.
  p.api.setEvents({{"1001", "7", 1700000000, 1, 5, false, "0"}, {"1003", "7", 1700000100, 1, 3, true, "0"}});
  for (const auto& [id, hidden] : std::vector<std::pair<std::string, bool>>{{"1001", false}, {"1003", true}}) {
    auto params = getTrapParams(request("GET", "triggerid=7&eventid=" + id));
    ASSERT_TRUE(params);
    Result<std::optional<execution>> base = std::optional<execution>(), problem = std::optional<execution>();
    int reads = p.api.count(FakeZabbixApi::Query::kTriggerByID);
    traps().prepareBoth(*params, "", base, problem);
    // With an event named, its own acknowledged flag settles the question, so the second, filtered
    // trigger read of a call without an event is not made.
    EXPECT_EQ(p.api.count(FakeZabbixApi::Query::kTriggerByID), reads + 1) << id;
    EXPECT_EQ(errorOf(problem), hidden ? "event '1003' is acknowledged" : "(none)") << id;
    ASSERT_TRUE(base) << id;
    EXPECT_TRUE(base->has_value()) << id;  // the OID-suffix kind always
  }
}

TEST_F(TrapsTest, HeartbeatBindings) {
  struct Case {
    Traps::Heartbeat beat;
    std::vector<std::string> want;
  } cases[] = {
      {{3, true, 1800000000},
       {"1.3.6.1.2.1.1.3.0 67 ticks", "1.3.6.1.6.3.1.1.4.1.0 6 \"1.3.6.1.4.1.3043.8.0.3\"",
        "1.3.6.1.4.1.3043.8.3.10.0 66 3", "1.3.6.1.4.1.3043.8.3.11.0 2 1", "1.3.6.1.4.1.3043.8.3.12.0 66 1800000000"}},
      // No problem part: no count, rather than a false 0; Zabbix never read.
      {{std::nullopt, false, 0},
       {"1.3.6.1.2.1.1.3.0 67 ticks", "1.3.6.1.6.3.1.1.4.1.0 6 \"1.3.6.1.4.1.3043.8.0.3\"",
        "1.3.6.1.4.1.3043.8.3.11.0 2 2", "1.3.6.1.4.1.3043.8.3.12.0 66 0"}},
  };
  for (const auto& c : cases) {
    // Both payloads carry the heartbeat's trap OID and objects 10 to 12, where 11 is a TruthValue:
    // 1 for true, 2 for false. An absent count leaves object 10 out altogether.
    execution e = traps().heartbeatExecution(c.beat);
    EXPECT_EQ(show(e.payload), c.want);
    // A heartbeat belongs to no trigger, and the empty id is what shows this to code that handles
    // the execution later.
    EXPECT_TRUE(e.trigger.TriggerID.empty());
  }
}

// ---- sending, against a scripted master agent.

class SendingTest : public ::testing::Test {
 protected:
  // A client with one open session (id 5) in the daemon's table.
  void connect(std::chrono::nanoseconds timeout) {
    client = std::make_unique<agentx::Client>();
    client->Net = master.net();
    client->Address = master.address();
    client->Timeout = timeout;
    client->NameOID = agentx::MustParseOID(kBase);
    client->Name = "test";
    // Opening connects without waiting for the master's answer, so this one thread can go on to
    // accept the connection.
    ASSERT_TRUE(client->Open());
    ASSERT_TRUE(master.Accept());
    // Opening a session blocks until the master replies, so it runs on another thread while this
    // one plays the master.
    auto pending = std::async(std::launch::async, [this] { return client->Session(); });
    auto open = master.Read();
    ASSERT_TRUE(open);
    // The reply repeats the packet id of the request, by which the client matches the two; 5
    // becomes the session id that later Notify packets carry.
    master.Send(testing::FakeAgentXMaster::Response(5, open->header.PacketID));
    auto s = pending.get();
    ASSERT_TRUE(s) << s.error().text();
    // Without this entry handleTrap finds no session and reports it, as the handler tests above
    // rely on.
    p.sessions.add("::default::", *s);
  }
  // Has the two leading bindings and no fields, which is enough to be sent. The number is not
  // included, because sending adds it as the last binding.
  execution sample() {
    execution e;
    e.trigger.TriggerID = "7";
    e.ip = "192.0.2.1";
    e.payload.Add(agentx::MustParseOID("1.3.6.1.2.1.1.3.0"), agentx::pdu::VariableTypeTimeTicks,
                  std::chrono::nanoseconds(1s));
    e.payload.Add(agentx::MustParseOID("1.3.6.1.6.3.1.1.4.1.0"), agentx::pdu::VariableTypeObjectIdentifier,
                  std::string(kTrapOID));
    return e;
  }

  TrapParts p;
  testing::FakeAgentXMaster master;
  // Declared last, so the client is destroyed before the master it is connected to and before the
  // table that lists its session.
  std::unique_ptr<agentx::Client> client;
};

TEST_F(SendingTest, AcceptedAndUnansweredNotifications) {
  p.snmp.TrapOID = kTrapOID;
  // The client's timeout is how long a Notify waits for its reply, so the unanswered one below
  // costs 300 ms.
  connect(300ms);
  auto traps = Traps::create(p.context());
  ASSERT_TRUE(traps);
  // Accepted.
  auto sent = std::async(std::launch::async, [&] { return (*traps)->handleTrap(sample()); });
  auto notify = master.Read();
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->header.Type, agentx::pdu::TypeNotify);
  // Answers with the default code, which means accepted; handleTrap on the other thread returns
  // once it arrives.
  master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID));
  auto st = sent.get();
  EXPECT_TRUE(st) << st.error().text();
  // No answer in time: this notification fails, the daemon goes on.
  sent = std::async(std::launch::async, [&] { return (*traps)->handleTrap(sample()); });
  // Takes the Notify off the connection and leaves it unanswered on purpose, so the send runs into
  // the client's timeout.
  ASSERT_TRUE(master.Read());
  st = sent.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kTimeout);
  // Nothing to send.
  st = (*traps)->handleTrap(execution{});
  ASSERT_FALSE(st);
  // An execution without a payload is refused before any session is used, and the counts below
  // show no entry for it.
  EXPECT_EQ(st.error().text(), "missing content for trap");
  // One sent, one timed out; nothing to send is no notification.
  EXPECT_EQ(p.observer.counts(), (std::map<std::string, int>{{"sent", 1}, {kTimedOut, 1}}));
}

// Every notification sent is numbered, last binding, and logged: taken
// when snmpd answered, not taken when it did not; a failed one still uses
// its number up.
TEST_F(SendingTest, NotificationsAreNumberedAndLogged) {
  p.snmp.TrapOID = kTrapOID;
  connect(300ms);
  auto traps = Traps::create(p.context());
  ASSERT_TRUE(traps);
  std::vector<std::string> lastBindings;
  // The unanswered send stands in the middle, so the third shows that its number, 2, is not used
  // again.
  for (bool answer : {true, false, true}) {
    auto sent = std::async(std::launch::async, [&] { return (*traps)->handleTrap(sample()); });
    auto notify = master.Read();
    ASSERT_TRUE(notify);
    agentx::pdu::Variables vars;
    ASSERT_TRUE(vars.UnmarshalBinary(agentx::pdu::ByteView(notify->payload.data(), notify->payload.size())));
    // Two bindings come from sample() and the third is the number added on sending.
    ASSERT_EQ(vars.size(), 3u);
    lastBindings.push_back(vars.back().String());
    if (answer) master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID));
    // Waits for the send to finish, with its timeout in the second round, before the next one
    // starts; this keeps the numbers in the order of the loop.
    EXPECT_EQ(static_cast<bool>(sent.get()), answer);
  }
  EXPECT_EQ(lastBindings, (std::vector<std::string>{"{VariableTypeGauge32 1.3.6.1.4.1.3043.8.3.4.0 1}",
                                                    "{VariableTypeGauge32 1.3.6.1.4.1.3043.8.3.4.0 2}",
                                                    "{VariableTypeGauge32 1.3.6.1.4.1.3043.8.3.4.0 3}"}));
  auto rows = p.log->rows();
  ASSERT_EQ(rows->size(), 3u);
  std::vector<bool> taken;
  for (const auto& r : *rows) taken.push_back(r.taken);
  EXPECT_EQ(taken, (std::vector<bool>{true, false, true}));
  // The row takes its trigger, trap OID and value from the execution; the value is 0 because
  // sample() does not set an alarm state.
  EXPECT_EQ((*rows)[0].triggerID, "7");
  EXPECT_EQ((*rows)[0].trapOID, kTrapOID);
  EXPECT_EQ((*rows)[0].value, 0);
  // No session: the number is used up all the same.
  SessionDirectory none;
  Traps::Context ctx = p.context();
  // Shares the log with the first Traps but has an empty session directory. Numbers belong to the
  // log, so this send gets 4, the one after the three above.
  auto lonely = Traps::create(Traps::Context{ctx.snmp, ctx.startTime, ctx.api, ctx.table, none, ctx.observer, ctx.log});
  ASSERT_TRUE(lonely);
  EXPECT_FALSE((*lonely)->handleTrap(sample()));
  EXPECT_EQ(p.log->lastSequence(), 4u);
  EXPECT_FALSE(p.log->rows()->back().taken);
}

// The two notifications of one request go to the master agent one after
// the other, numbered in that order: the second is written only once the
// first is answered, so no NMS sees them swapped.
TEST_F(SendingTest, TheTwoOfOneRequestGoOutInTheOrderOfTheirNumbers) {
  p.snmp.TrapOID = kTrapOID;
  p.snmp.ProblemTrapOID = kProblemTrapOID;
  p.snmp.OIDSuffixTrapsEnabled = true;
  p.snmp.ProblemTrapsEnabled = true;
  p.table.Rebuild({taggedTrigger("7", "7")}, {}, kBase);
  // The trigger carries no tags; the OID-suffix kind finds its OID in the mapping table, built one
  // line earlier.
  p.api.setTriggers({zabbixTrigger("7", 4, {})});
  connect(1s);
  auto traps = Traps::create(p.context());
  ASSERT_TRUE(traps);
  platform::HttpResponse resp;
  // The handler blocks until the master has answered both packets, so it runs on its own thread
  // while this one answers.
  auto answered = std::async(std::launch::async, [&] { (*traps)->trapHandler(request("GET", "triggerid=7"), resp); });
  std::vector<std::string> sequence;
  for (int i = 0; i < 2; ++i) {
    auto notify = master.Read();
    ASSERT_TRUE(notify) << i;
    ASSERT_EQ(notify->header.Type, agentx::pdu::TypeNotify);
    agentx::pdu::Variables vars;
    ASSERT_TRUE(vars.UnmarshalBinary(agentx::pdu::ByteView(notify->payload.data(), notify->payload.size())));
    sequence.push_back(vars.back().String());
    if (i == 0) {
      // Silence for 200 ms while the first Notify is unanswered shows that the second is held
      // back. The client's timeout of 1 s is longer, so the first send cannot give up during this
      // wait.
      EXPECT_FALSE(master.Read(200ms)) << "the second before the first was answered";
    }
    master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID));
  }
  // The response is written by the handler's thread, so it may be read once that thread has
  // finished.
  answered.get();
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(sequence, (std::vector<std::string>{"{VariableTypeGauge32 1.3.6.1.4.1.3043.8.3.4.0 1}",
                                                "{VariableTypeGauge32 1.3.6.1.4.1.3043.8.3.4.0 2}"}));
}

// What /trap answers once the notifications went to the master agent:
// 200 only when every one was accepted; a refusal (notOpen, as when a
// Notify raced a reconnect twice, or any other code) or no answer in time
// fails that request with 503, is logged and counted, and the daemon goes
// on.
TEST_F(SendingTest, TrapAnswerFollowsDelivery) {
  p.snmp.TrapOID = kTrapOID;
  p.snmp.ProblemTrapOID = kProblemTrapOID;
  // With one kind on, each request gives one notification, so the answers in a row belong to one
  // send and its repeat.
  p.snmp.OIDSuffixTrapsEnabled = false;
  p.snmp.ProblemTrapsEnabled = true;
  p.api.setTriggers({zabbixTrigger("7", 4, {})});
  connect(1s);
  auto traps = Traps::create(p.context());
  ASSERT_TRUE(traps);
  CapturedLog log;
  struct Case {
    const char* name;
    std::vector<std::uint16_t> answers;  // to each Notify in turn; 0xFFFF: none
    int status;
    std::string body;
  };
  // One notOpen is repaired by opening the session again and repeating the Notify, and the caller
  // sees 200. A second one is final, as is any other refusal at the first try. The wording
  // separates a refusal, not delivered, from silence, not confirmed, where the notification may
  // still go out.
  const std::vector<Case> cases = {
      {"accepted", {0}, 200, ""},
      {"notOpen, then accepted on the second try", {agentx::pdu::ErrorNotOpen, 0}, 200, ""},
      {"notOpen twice", {agentx::pdu::ErrorNotOpen, agentx::pdu::ErrorNotOpen}, 503,
       "notification not delivered: failed to send notification: ErrorNotOpen\n"},
      {"refused", {agentx::pdu::ErrorProcessing}, 503,
       "notification not delivered: failed to send notification: ErrorProcessing\n"},
      // snmpd may still send it: not "not delivered".
      {"no answer", {0xFFFF}, 503,
       "notification not confirmed: failed to send notification: no response to TypeNotify within 1s\n"},
  };
  for (const auto& c : cases) {
    platform::HttpResponse resp;
    auto answered = std::async(std::launch::async, [&] { (*traps)->trapHandler(request("GET", "triggerid=7"), resp); });
    for (std::uint16_t code : c.answers) {
      // After a notOpen the session is opened again before the Notify is
      // sent once more: the master gives it the same id.
      auto notify = master.Read();
      // Answers the reopening and then waits for the repeated Notify. It is a loop because the
      // Open packets do not count as steps of the answer list.
      while (notify && notify->header.Type == agentx::pdu::TypeOpen) {
        master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID));
        notify = master.Read();
      }
      ASSERT_TRUE(notify) << c.name;
      EXPECT_EQ(notify->header.Type, agentx::pdu::TypeNotify) << c.name;
      // The scripted master gives out id 5 again, so the repeated Notify must carry it as well.
      EXPECT_EQ(notify->header.SessionID, 5u) << c.name;
      // 0xFFFF is this table's mark for no reply, so nothing is sent and the request runs into the
      // 1 s timeout.
      if (code != 0xFFFF) master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID, code));
    }
    answered.get();
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
  }
  // Two of the five rows end in delivery, the plain one and the one that worked at the second try;
  // the other three are logged as errors.
  EXPECT_EQ(log.count("Trap handled [f:127.0.0.1,t:7]: problem notification"), 2u) << log.dump();
  EXPECT_EQ(log.count("Error while handling trap [f:127.0.0.1,t:7]: problem notification: failed to send notification: "), 3u)
      << log.dump();
  // A notification counts once however often it was tried: notOpen twice is one refusal, and
  // together with the processing error that makes 2. The silent case is counted apart, as a
  // timeout.
  const std::string refused = "failed " + std::to_string(static_cast<int>(NotifyFailure::kRefused));
  EXPECT_EQ(p.observer.counts(), (std::map<std::string, int>{{"request 200", 2},
                                                             {"request 503", 3},
                                                             {"prepared problem", 5},
                                                             {"sent", 2},
                                                             {refused, 2},
                                                             {kTimedOut, 1}}));
}

// The answer comes by the deadline while the master agent says nothing; the
// notification's fate is unknown then, not failed.
TEST_F(SendingTest, AnswerByTheDeadlineWhileSnmpdIsSilent) {
  p.snmp.TrapOID = kTrapOID;
  p.snmp.ProblemTrapOID = kProblemTrapOID;
  p.snmp.OIDSuffixTrapsEnabled = false;
  p.snmp.ProblemTrapsEnabled = true;
  p.api.setTriggers({zabbixTrigger("7", 4, {})});
  // The 30 s are far beyond the 200 ms answer deadline, so it is the deadline that ends the
  // request and not the client's timeout.
  connect(30s);
  auto ctx = p.context();
  ctx.answerDeadline = 200ms;
  auto traps = Traps::create(ctx);
  ASSERT_TRUE(traps);
  CapturedLog log;
  platform::HttpResponse resp;
  auto answered = std::async(std::launch::async, [&] { (*traps)->trapHandler(request("GET", "triggerid=7"), resp); });
  auto notify = master.Read();
  ASSERT_TRUE(notify);
  // Returns although the master has not replied: the answer is given while the send goes on in the
  // background.
  answered.get();  // while the Notify waits
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "notification not confirmed: no answer from snmpd within 0.2s\n");
  // The request is already counted under 503; the later delivery adds a sent notification but does
  // not change this count.
  EXPECT_EQ(p.observer.count("request 503"), 1);
  // snmpd answers after all: delivered, logged as handled.
  master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID));
  EXPECT_TRUE(log.waitFor("Trap handled [f:127.0.0.1,t:7]: problem notification", 1)) << log.dump();
  // The log line may appear before the counter is raised, so the count is checked after the
  // background work has ended.
  traps->reset();  // waits for the request's work
  EXPECT_EQ(p.observer.count("sent"), 1);
}

// Through the handler: the facts go out within the answer deadline while
// the frontend hangs, and its late answer sends nothing more. Without
// facts the answer is 503 "trigger not read" and nothing is sent.
TEST_F(SendingTest, AHungFrontendSendsTheCallersFactsOnce) {
  p.snmp.TrapOID = kTrapOID;
  p.snmp.ProblemTrapOID = kProblemTrapOID;
  p.snmp.OIDSuffixTrapsEnabled = false;
  p.snmp.ProblemTrapsEnabled = true;
  p.api.setTriggers({zabbixTrigger("7", 4, {})});
  p.api.setEvents({{"1001", "7", 1700000000, 1, 4, false, "0"}});
  connect(5s);
  HungApi hung(p.api);
  Traps::Context ctx{p.snmp, p.startTime, hung, p.table, p.sessions, p.observer, *p.log};
  // Half of it, 0.3 s, goes to reading Zabbix, which gives the figure in the log line and in the
  // 503 body below.
  ctx.answerDeadline = 600ms;
  ctx.callerVouched = true;
  auto traps = Traps::create(ctx);
  ASSERT_TRUE(traps);
  CapturedLog log;
  // Both reads hang, so the notification can have been built from nothing but the caller's facts.
  hung.hang(true, true);
  const std::string facts = "&value=1&severity=5&clock=1700000000&acknowledged=No&name=Disk";
  platform::HttpResponse resp;
  const auto start = std::chrono::steady_clock::now();
  auto answered = std::async(std::launch::async, [&] {
    (*traps)->trapHandler(request("GET", "triggerid=7&eventid=1001" + facts), resp);
  });
  // Arrives once the read deadline has passed and the facts were taken instead; the frontend is
  // still hanging at this point.
  auto notify = master.Read();
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->header.Type, agentx::pdu::TypeNotify);
  master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID));
  answered.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(log.count("Zabbix not read for trigger 7 (event 1001): the caller's facts are sent: "
                      "no answer from Zabbix within 0.3s"),
            1u)
      << log.dump();
  // Zabbix answers after all: nothing more goes out.
  hung.release();
  // Both held reads have been let go, so a late answer that led to a second notification would
  // show up here as another Notify.
  EXPECT_FALSE(master.Read(300ms));
  EXPECT_EQ(p.observer.count("sent"), 1);

  // The second round repeats the hang without facts, so there is nothing to fall back on and the
  // read error becomes the answer.
  hung.hang(true, true);
  resp = {};
  (*traps)->trapHandler(request("GET", "triggerid=7&eventid=1001"), resp);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "trigger not read: no answer from Zabbix within 0.3s\n");
  // Comes before the reset below, which waits for the reads and could not return while they are
  // held.
  hung.release();
  EXPECT_FALSE(master.Read(300ms));
  traps->reset();
  EXPECT_EQ(p.observer.count("sent"), 1);
  // Over both rounds exactly one notification was handled, the one sent from the facts.
  EXPECT_EQ(log.count("Trap handled [f:127.0.0.1,t:7]"), 1u) << log.dump();
}

// In queue mode a stalled master agent holds the queue thread in one send;
// the notifications handed over meanwhile wait in a bounded hand-off, with
// no thread each, and one more is dropped with a 503.
TEST_F(SendingTest, QueueHandOffIsBounded) {
  p.snmp.TrapOID = kTrapOID;
  p.snmp.ProblemTrapOID = kProblemTrapOID;
  p.snmp.OIDSuffixTrapsEnabled = false;
  p.snmp.ProblemTrapsEnabled = true;
  // A timer other than 0 selects queue mode, in which the handler hands a notification over and
  // does not wait for snmpd.
  p.snmp.TrapTimer = 1;
  p.api.setTriggers({zabbixTrigger("7", 4, {})});
  // Long enough for the first send to stay pending while the queue is filled; if it timed out
  // early, the queue thread would take waiting notifications and free places.
  connect(10s);
  auto traps = Traps::create(p.context());
  ASSERT_TRUE(traps);
  (*traps)->startQueue();
  CapturedLog log;
  // The first notification is sent at once and never answered.
  platform::HttpResponse first;
  (*traps)->trapHandler(request("GET", "triggerid=7"), first);
  // In queue mode 200 means accepted into the queue, not delivered: the master has not replied to
  // anything yet.
  EXPECT_EQ(first.status, 200);
  // Reading the Notify proves that the queue thread has taken the first notification and is held
  // in its send. Without this wait it might still occupy a place in the hand-off, and one request
  // fewer would fit.
  auto notify = master.Read();
  ASSERT_TRUE(notify);
  // Five more than fit, so the bound is seen to hold over several requests and not just at the
  // first refusal.
  const std::size_t n = Traps::kQueueCapacity + 5;
  std::vector<int> statuses;
  for (std::size_t i = 0; i < n; ++i) {
    platform::HttpResponse resp;
    (*traps)->trapHandler(request("GET", "triggerid=7"), resp);
    statuses.push_back(resp.status);
  }
  std::vector<int> want(Traps::kQueueCapacity, 200);
  // The capacity is used up in order: the first kQueueCapacity requests get 200 and the five after
  // them 503.
  want.resize(n, 503);
  EXPECT_EQ(statuses, want);
  const std::string full = "Error while handling trap [f:127.0.0.1,t:7]: problem notification: trap queue full (" +
                           std::to_string(Traps::kQueueCapacity) + " notifications waiting)";
  EXPECT_EQ(log.count(full), 5u) << log.dump();
  EXPECT_EQ(p.observer.count("failed " + std::to_string(static_cast<int>(NotifyFailure::kQueueFull))), 5);
  // The one extra is the first notification, which left the queue for the send before the places
  // were filled.
  EXPECT_EQ(p.observer.count("queued"), static_cast<int>(Traps::kQueueCapacity) + 1);

  // The master agent answers again: the queue drains (one per window) and
  // falls quiet. The queue thread never ends, so the Traps stays.
  master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID));
  while (auto next = master.Read(1000ms)) master.Send(testing::FakeAgentXMaster::Response(5, next->header.PacketID));
  (void)traps->release();
}

}  // namespace
}  // namespace relvane
