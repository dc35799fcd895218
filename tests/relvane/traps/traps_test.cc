// Trap preparation and the "/trap" handler against the fake Zabbix, with an
// in-memory daemon; sending against a scripted master agent.
#include "relvane/traps/traps.h"

#include <gtest/gtest.h>

#include <future>

#include "agentx/client.h"
#include "agentx/pdu/header.h"
#include "support/captured_log.h"
#include "support/fake_agentx_master.h"
#include "support/fake_zabbix.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testsupport::FakeTrigger;
using testsupport::FakeZabbix;

const char kBase[] = "1.3.6.1.4.1.3043.7.55";
const char kTrapOID[] = "1.3.6.1.4.1.3043.0";
const char kProblemTrapOID[] = "1.3.6.1.4.1.3049.7.55";

// One binding as "OID TYPE VALUE".
std::string show(const agentx::pdu::Variable& v) {
  std::string value = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "-";
        else if constexpr (std::is_same_v<T, std::string>) return "\"" + x + "\"";
        else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "ticks";
        else return std::to_string(x);
      },
      v.Value);
  return v.Name.String() + " " + std::to_string(static_cast<int>(v.Type)) + " " + value;
}

std::vector<std::string> show(const agentx::pdu::Variables& vars) {
  std::vector<std::string> out;
  for (const auto& v : vars) out.push_back(show(v));
  return out;
}

FakeTrigger fakeTrigger(std::string id, int priority, std::vector<testsupport::FakeTag> tags) {
  FakeTrigger t;
  t.triggerid = std::move(id);
  t.description = "Disk full";
  t.expression = "last(/db/vfs)>90";
  t.priority = priority;
  t.value = 1;
  t.state = 1;
  t.lastchange = 5000000123;  // beyond 32 bits: sent as its low 32 bits
  t.tags = std::move(tags);
  t.hosts = {{"10101", "db01"}, {"10102", "web01"}};
  return t;
}

zabbix::Trigger mapped(const std::string& id, const std::string& suffix) {
  zabbix::Trigger t;
  t.TriggerID = id;
  t.Tags = {{"OIDSuffix", suffix}};
  return t;
}

class TrapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.conf.SNMP.TrapOID = kTrapOID;
    d.conf.SNMP.ProblemTrapOID = kProblemTrapOID;
    d.conf.SNMP.OIDSuffixTrapsEnabled = true;
    d.conf.SNMP.ProblemTrapsEnabled = true;
    d.conf.SNMP.ProblemMinSeverity = 2;
    zbx.setTriggers({fakeTrigger("7", 4, {{"OIDSuffix", "7"}, {"team", "dba"}}),
                     fakeTrigger("8", 1, {{"OIDSuffix", "8"}}), fakeTrigger("9", 3, {{"Team", "x"}})});
    auto conn = zabbix::Connection::NewConnection(zbx.url(), "Admin", "zabbix", 10s);
    ASSERT_TRUE(conn) << conn.error().text();
    d.conn = std::move(*conn);
    d.table.Rebuild({mapped("7", "7"), mapped("8", "8")}, {}, kBase);
  }
  Traps& traps() {
    if (!traps_) {
      auto t = Traps::create(d);
      EXPECT_TRUE(t) << t.error().text();
      traps_ = std::move(*t);
    }
    return *traps_;
  }
  std::string errorOf(const Result<std::optional<execution>>& r) { return r ? "(none)" : r.error().text(); }

  FakeZabbix zbx;
  Daemon d;
  std::unique_ptr<Traps> traps_;
};

TEST_F(TrapsTest, OIDSuffixTrapCarriesTwelveBindings) {
  auto e = traps().prepOIDSuffixTrapExecution("7", "192.0.2.1");
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(e->has_value());
  EXPECT_EQ((*e)->ip, "192.0.2.1");
  EXPECT_EQ((*e)->trigger.TriggerID, "7");
  const std::string b = std::string(kBase) + ".";
  std::int32_t low = static_cast<std::int32_t>(static_cast<std::uint32_t>(5000000123LL & 0xFFFFFFFF));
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
  d.startTime = std::chrono::system_clock::now() - 12345ms;
  struct Case {
    std::string status;
    std::vector<zabbix::Host> hosts;
    std::int32_t field7;
    std::string field10;
  };
  const std::vector<Case> cases = {
      {"0", {}, 1, ""},
      {"1", {{"1", "a"}, {"2", "b"}}, 0, "a,b"},
      {"", {{"1", "a"}, {"2", "b,"}}, 0, "a,b,"},
  };
  for (const auto& c : cases) {
    zabbix::Trigger t = mapped("42", "3");
    t.Status = c.status;
    t.Hosts = c.hosts;
    auto vars = traps().createPayload(t, std::string(kBase) + ".%d.3", false);
    ASSERT_TRUE(vars) << vars.error().text();
    ASSERT_EQ(vars->size(), 12u);
    EXPECT_EQ(std::get<std::int32_t>((*vars)[8].Value), c.field7) << c.status;
    EXPECT_EQ(std::get<std::string>((*vars)[11].Value), c.field10);
    auto up = std::get<std::chrono::nanoseconds>((*vars)[0].Value);
    EXPECT_GE(up, 12345ms);
    EXPECT_LT(up, 12345ms + 60s);
  }
}

TEST_F(TrapsTest, PayloadErrors) {
  zabbix::Trigger t = mapped("42", "3");
  struct Case {
    std::string tmpl;
    bool problem;
    std::string triggerID;
    std::string error;
  };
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
    EXPECT_EQ(vars.error().text().rfind(c.error, 0), 0u) << vars.error().text();
  }
}

TEST_F(TrapsTest, PreparationErrors) {
  // Unknown id: the API client's error, for both kinds.
  EXPECT_EQ(errorOf(traps().prepOIDSuffixTrapExecution("404", "")), "trigger '404' not found");
  EXPECT_EQ(errorOf(traps().prepProblemTrapExecution("404", "")), "trigger '404' not found");
  // Known to Zabbix but not mapped: no OID-suffix trap, a problem trap still.
  EXPECT_EQ(errorOf(traps().prepOIDSuffixTrapExecution("9", "")), "trigger not found in map table: oid not found");
  d.conf.SNMP.ProblemTagFilter = "";
  auto problem = traps().prepProblemTrapExecution("9", "");
  ASSERT_TRUE(problem) << problem.error().text();
  EXPECT_TRUE(problem->has_value());
  // A kind that is off gives nothing, no error.
  d.conf.SNMP.OIDSuffixTrapsEnabled = false;
  d.conf.SNMP.ProblemTrapsEnabled = false;
  auto none = traps().prepOIDSuffixTrapExecution("7", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  none = traps().prepProblemTrapExecution("7", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(TrapsTest, ProblemFilters) {
  struct Case {
    std::int64_t minSeverity;
    std::string tagFilter;
    std::int64_t severity;
    std::vector<zabbix::Tag> tags;
    std::string error;  // "" passes
  };
  const std::vector<Case> cases = {
      {3, "", 3, {}, ""},
      {3, "", 2, {}, "trigger does not pass the severity filter"},
      {0, "team", 0, {{"team", "anything"}}, ""},
      {0, "team", 0, {{"Team", "x"}}, "triggers tags do not match the filter"},
      {0, "team", 0, {}, "triggers tags do not match the filter"},
      {4, "team", 3, {{"Team", "x"}}, "trigger does not pass the severity filter"},  // severity first
  };
  for (const auto& c : cases) {
    d.conf.SNMP.ProblemMinSeverity = c.minSeverity;
    d.conf.SNMP.ProblemTagFilter = c.tagFilter;
    zabbix::Trigger t;
    t.Severity = c.severity;
    t.Tags = c.tags;
    auto st = traps().matchCreationFilters(&t);
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.minSeverity << " " << c.tagFilter;
  }
  auto st = traps().matchCreationFilters(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no trigger found");
  // Through the preparation: trigger 8 has severity 1 < 2.
  d.conf.SNMP.ProblemMinSeverity = 2;
  d.conf.SNMP.ProblemTagFilter = "";
  EXPECT_EQ(errorOf(traps().prepProblemTrapExecution("8", "")), "trigger does not pass the severity filter");
}

TEST_F(TrapsTest, InvalidTrapOIDIsRefusedAtStart) {
  for (const char* bad : {"", "1.3.x", ".1.3.6", "1..3"}) {
    d.conf.SNMP.TrapOID = bad;
    auto t = Traps::create(d);
    ASSERT_FALSE(t) << bad;
    EXPECT_NE(t.error().text().find("TrapOID"), std::string::npos) << t.error().text();
  }
}

TEST_F(TrapsTest, EmptyProblemTrapOIDFailsEachProblemTrap) {
  d.conf.SNMP.ProblemTrapOID = "";
  for (const char* id : {"7", "9"}) {
    d.conf.SNMP.ProblemMinSeverity = 0;
    EXPECT_EQ(errorOf(traps().prepProblemTrapExecution(id, "")),
              "failed to create trap content: SNMP.ProblemTrapOID is empty");
  }
  // The OID-suffix kind is not affected.
  auto e = traps().prepOIDSuffixTrapExecution("7", "");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->has_value());
}

// ---- the "/trap" handler, without a network: requests are built by hand.

platform::HttpRequest request(std::string method, std::string query, std::string body = "",
                              std::string contentType = "") {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.path = "/trap";
  r.rawQuery = std::move(query);
  r.body = std::move(body);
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
  platform::HttpRequest realIP = request("GET", "triggerid=404");
  realIP.headers["X-Real-Ip"] = "198.51.100.7";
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
      {true, true, request("GET", "triggerid=9"), 200,
       {"Error while handling base trap [f:127.0.0.1,t:9]: trigger not found in map table: oid not found"}},
      {true, false, request("POST", "triggerid=404", "triggerid=7", "application/x-www-form-urlencoded"), 200, {}},
  };
  for (const auto& c : cases) {
    d.conf.SNMP.OIDSuffixTrapsEnabled = c.oidSuffix;
    d.conf.SNMP.ProblemTrapsEnabled = c.problem;
    d.conf.SNMP.ProblemMinSeverity = 2;
    platform::HttpResponse resp;
    std::size_t before = log.texts().size();
    traps().trapHandler(c.req, resp);
    EXPECT_EQ(resp.status, c.status) << c.req.rawQuery;
    EXPECT_TRUE(resp.body.empty());
    auto all = log.texts();
    std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Sending runs in the background (and fails here: no sessions); only
    // the handler's own lines are compared.
    std::erase_if(lines, [](const std::string& l) { return l.find("no AgentX session") != std::string::npos; });
    EXPECT_EQ(lines, c.lines) << c.req.rawQuery << "\n" << log.dump();
  }
  // Each prepared execution was handed to a sending task.
  EXPECT_TRUE(log.waitFor("Error while handling trap [f:127.0.0.1,t:9]: no AgentX session", 1));
  EXPECT_TRUE(log.waitFor("Error while handling trap [f:127.0.0.1,t:7]: no AgentX session", 1));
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
    ASSERT_TRUE(client->Open());
    ASSERT_TRUE(master.Accept());
    auto pending = std::async(std::launch::async, [this] { return client->Session(); });
    auto open = master.Read();
    ASSERT_TRUE(open);
    master.Send(testing::FakeAgentXMaster::Response(5, open->header.PacketID));
    auto s = pending.get();
    ASSERT_TRUE(s) << s.error().text();
    d.agentxSessions["::default::"] = *s;
  }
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

  Daemon d;
  testing::FakeAgentXMaster master;
  std::unique_ptr<agentx::Client> client;
};

TEST_F(SendingTest, AcceptedAndUnansweredNotifications) {
  d.conf.SNMP.TrapOID = kTrapOID;
  connect(300ms);
  auto traps = Traps::create(d);
  ASSERT_TRUE(traps);
  // Accepted.
  auto sent = std::async(std::launch::async, [&] { return (*traps)->handleTrap(sample()); });
  auto notify = master.Read();
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->header.Type, agentx::pdu::TypeNotify);
  master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID));
  auto st = sent.get();
  EXPECT_TRUE(st) << st.error().text();
  // No answer in time: this notification fails, the daemon goes on.
  sent = std::async(std::launch::async, [&] { return (*traps)->handleTrap(sample()); });
  ASSERT_TRUE(master.Read());
  st = sent.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kTimeout);
  // Nothing to send.
  st = (*traps)->handleTrap(execution{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "missing content for trap");
}

// The master agent refusing a notification ends the daemon with status 1.
void refusedNotification() {
  Daemon d;
  d.conf.SNMP.TrapOID = kTrapOID;
  testing::FakeAgentXMaster master;
  agentx::Client client;
  client.Net = master.net();
  client.Address = master.address();
  client.Timeout = 10s;
  client.Name = "test";
  if (!client.Open() || !master.Accept()) std::exit(3);
  auto pending = std::async(std::launch::async, [&] { return client.Session(); });
  auto open = master.Read();
  if (!open) std::exit(4);
  master.Send(testing::FakeAgentXMaster::Response(5, open->header.PacketID));
  auto s = pending.get();
  if (!s) std::exit(5);
  d.agentxSessions["::default::"] = *s;
  auto traps = Traps::create(d);
  std::thread([&] {
    auto notify = master.Read();
    if (notify) master.Send(testing::FakeAgentXMaster::Response(5, notify->header.PacketID, 268));
  }).detach();
  execution e;
  e.payload.Add(agentx::MustParseOID("1.3.6.1.2.1.1.3.0"), agentx::pdu::VariableTypeTimeTicks,
                std::chrono::nanoseconds(1s));
  (void)(*traps)->handleTrap(e);
  std::exit(0);
}

TEST(SendingDeathTest, RefusedNotificationEndsTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedNotification(), ::testing::ExitedWithCode(1), "failed to send notification: Error");
}

}  // namespace
}  // namespace relvane
