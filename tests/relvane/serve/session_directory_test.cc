// The session directory on its own (sessions without a master agent), and
// handler assignment installing registries through it, with the value
// handlers asking an in-memory Zabbix API.
#include "relvane/serve/session_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "relvane/serve/handler_assignment.h"
#include "relvane/serve/registry.h"
#include "relvane/serve/subtree_sessions.h"
#include "support/fake_zabbix_api.h"
#include "support/sample_triggers.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeZabbixApi;

std::shared_ptr<agentx::Session> session() { return std::make_shared<agentx::Session>(nullptr, 1s); }

// A handler that is only told apart from others by its address.
class NullHandler final : public agentx::Handler {
 public:
  Status Get(const agentx::OID&, const agentx::pdu::Header&, agentx::Answer&) override { return {}; }
  Status GetNext(const agentx::OID&, bool, const agentx::OID&, const agentx::pdu::Header&,
                 agentx::Answer&) override {
    return {};
  }
};

TEST(SessionDirectory, FilesInstallsAndPicks) {
  SessionDirectory dir;
  EXPECT_EQ(dir.pick(), nullptr);
  EXPECT_EQ(dir.size(), 0u);
  auto a = session(), b = session(), c = session();
  dir.add("::default::", a);
  dir.add("net", b);
  dir.add("::hostgroups::", c);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"::default::", "::hostgroups::", "net"}));
  EXPECT_EQ(dir.size(), 3u);
  EXPECT_EQ(dir.registeredSubtrees(), 0u);  // it carries no client

  // A registry goes to its own subtree only; an unknown name is skipped.
  auto h1 = std::make_shared<NullHandler>(), h2 = std::make_shared<NullHandler>();
  {
    auto assignment = dir.beginAssignment();
    assignment.install("net", h1);
    assignment.install("::problem::", h2);
  }
  EXPECT_EQ(b->Handler(), h1);
  EXPECT_EQ(a->Handler(), nullptr);
  EXPECT_EQ(c->Handler(), nullptr);
  // Requests in progress keep the registry they took.
  auto taken = b->Handler();
  dir.beginAssignment().install("net", h2);
  EXPECT_EQ(b->Handler(), h2);
  EXPECT_EQ(taken, h1);

  // Every session gets picked in time (3 * (2/3)^300 of missing one).
  std::set<agentx::Session*> picked;
  for (int i = 0; i < 300; ++i) picked.insert(dir.pick().get());
  EXPECT_EQ(picked, (std::set<agentx::Session*>{a.get(), b.get(), c.get()}));

  // A name filed again keeps the later session.
  auto d = session();
  dir.add("net", d);
  EXPECT_EQ(dir.size(), 3u);
  dir.beginAssignment().install("net", h1);
  EXPECT_EQ(d->Handler(), h1);
  EXPECT_EQ(b->Handler(), h2);
}

TEST(SessionDirectory, AssignmentsRunOneAtATimeWithoutHoldingUpNotifications) {
  SessionDirectory dir;
  dir.add("::default::", session());
  std::atomic<bool> secondBegan{false};
  std::future<void> second;
  {
    auto first = dir.beginAssignment();
    second = std::async(std::launch::async, [&] {
      auto next = dir.beginAssignment();
      secondBegan = true;
    });
    // A notification picks its session while the assignment goes on.
    auto picking = std::async(std::launch::async, [&] { return dir.pick(); });
    ASSERT_EQ(picking.wait_for(10s), std::future_status::ready);
    EXPECT_NE(picking.get(), nullptr);
    EXPECT_EQ(dir.names().size(), 1u);
    // The second assignment is still waiting for the first.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(secondBegan);
  }
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(secondBegan);
}

// ---- the served subtrees, in one place.

TEST(ServedSubtrees, OrderAndLists) {
  struct Case {
    std::map<std::string, std::string> groups;
    std::string problemBase;
    std::vector<std::string> served;  // "name=base"
    std::vector<std::string> full, base, problem;
  };
  const std::vector<Case> cases = {
      {{}, "", {"::default::=1.1", "::hostgroups::=1.3", "::status::=1.6"}, {"::default::"}, {"::default::"}, {}},
      {{{"net", "1.4"}, {"db", "1.5"}},
       "1.2",
       {"db=1.5", "net=1.4", "::default::=1.1", "::problem::=1.2", "::hostgroups::=1.3", "::status::=1.6"},
       {"db", "net", "::default::", "::problem::"},
       {"db", "net", "::default::"},
       {"::problem::"}},
      {{{"net", "1.4"}}, "", {"net=1.4", "::default::=1.1", "::hostgroups::=1.3", "::status::=1.6"},
       {"net", "::default::"}, {"net", "::default::"}, {}},
  };
  for (const auto& c : cases) {
    Configuration conf;
    conf.SNMP.BaseOID = "1.1";
    conf.SNMP.ProblemBaseOID = c.problemBase;
    conf.SNMP.Hostgroups.BaseOID = "1.3";
    conf.SNMP.StatusBaseOID = "1.6";
    conf.SNMP.OIDGroups = c.groups;
    std::vector<std::string> served;
    for (const auto& s : servedSubtrees(conf)) served.push_back(s.name + "=" + s.baseOID);
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(fullSubtreeList(conf), c.full);
    EXPECT_EQ(baseSubtreeList(conf), c.base);
    EXPECT_EQ(problemSubtreeList(conf), c.problem);
  }
  EXPECT_EQ(displayName("::hostgroups::"), "hostgroups");
  EXPECT_EQ(displayName("net"), "net");
}

// ---- handler assignment through the directory, values from the API double.

zabbix::Trigger trigger(const std::string& id, const std::string& suffix, std::int64_t severity) {
  zabbix::Trigger t = testsupport::taggedTrigger(id, suffix);
  t.Description = "trigger " + id;
  t.Status = "0";
  t.Severity = severity;
  t.AlarmState = 1;
  t.HostGroups = {{"2"}};
  return t;
}

class Assignment : public ::testing::Test {
 protected:
  void SetUp() override {
    conf.SNMP.BaseOID = "1.3.6.1.4.1.3043.7.55";
    conf.SNMP.ProblemBaseOID = "1.3.6.1.4.1.3043.7.56";
    conf.SNMP.Hostgroups.BaseOID = "1.3.6.1.4.1.3043.7.57";
    conf.SNMP.Hostgroups.Groups = {{"Linux servers", "4"}};
    for (const auto& s : servedSubtrees(conf)) {
      sessions[s.name] = session();
      dir.add(s.name, sessions[s.name]);
    }
    api.setTriggers({trigger("7", "7", 4), trigger("8", "8", 2)});
    api.setHostGroupTriggers("Linux servers", {trigger("7", "7", 4), trigger("8", "8", 2)});
    api.setHostgroups({{"Linux servers", "2"}});
    connectHandlers(ctx, api);
  }

  // The value the installed registry of the subtree answers at the OID.
  Value at(const std::string& subtree, const std::string& oid, std::uint32_t transaction) {
    auto handler = std::dynamic_pointer_cast<AgentXHandler>(sessions[subtree]->Handler());
    if (!handler) return Value::error(Error("no registry in " + subtree));
    auto answer = handler->Get(agentx::MustParseOID(oid), 1, transaction);
    if (!answer.oid) return Value::error(Error("not found: " + oid));
    return answer.value;
  }

  Configuration conf;
  SessionDirectory dir;
  std::map<std::string, std::shared_ptr<agentx::Session>> sessions;
  FakeZabbixApi api;
  QCache queryCache{std::chrono::seconds(60)};
  TCache transactionCache{3};
  MappingTable table;
  HostgroupTable hostgroups;
  HandlerContext ctx{queryCache, transactionCache, table, hostgroups, false, "", {}, {}, 0, {}};
};

TEST_F(Assignment, EachSubtreeGetsItsRegistry) {
  table.Rebuild(*api.GetOIDSuffixTriggers(), conf.SNMP.OIDGroups, conf.SNMP.BaseOID);
  table.RebuildProblemTriggers(*api.GetProblemTriggers(false), conf.SNMP);
  hostgroups.Replace(HostgroupTable::Build(*api.GetHostgroups({"Linux servers"}), conf.SNMP.Hostgroups.Groups));
  assignHandlers(ctx, conf.SNMP.Hostgroups.BaseOID, dir, fullSubtreeList(conf));

  auto v = at("::default::", "1.3.6.1.4.1.3043.7.55.4.8", 1);
  ASSERT_TRUE(v.isText()) << (v.isError() ? v.asError().text() : "");
  EXPECT_EQ(v.asText(), "trigger 8");
  v = at("::problem::", "1.3.6.1.4.1.3043.7.56.5.7", 2);
  ASSERT_TRUE(v.isInteger());
  EXPECT_EQ(v.asInteger(), 4);
  // The host group's "high" count (severity 4) under its suffix.
  v = at("::hostgroups::", "1.3.6.1.4.1.3043.7.57.5.4", 3);
  ASSERT_TRUE(v.isGauge32());
  EXPECT_EQ(v.asGauge32(), 1u);
  // Each value asked Zabbix for what it needed, with acknowledged ones.
  for (const auto& call : api.calls()) {
    if (call.query == FakeZabbixApi::Query::kTriggerByID || call.query == FakeZabbixApi::Query::kTriggersByIDs) {
      EXPECT_FALSE(call.hideAck);
    }
  }
  EXPECT_EQ(api.count(FakeZabbixApi::Query::kHostGroupTriggers), 1);

  // Only the named trigger subtrees are assigned again.
  auto before = sessions["::default::"]->Handler();
  auto problemBefore = sessions["::problem::"]->Handler();
  assignGroupHandlers(ctx, dir, problemSubtreeList(conf));
  EXPECT_EQ(sessions["::default::"]->Handler(), before);
  EXPECT_NE(sessions["::problem::"]->Handler(), problemBefore);
}

// The problem subtree's event fields answer from the build, with no call;
// a trigger problem.get did not list has none of them.
TEST_F(Assignment, ProblemEventFieldsComeWithTheBuild) {
  zabbix::Event e;
  e.EventID = "12345678901";
  e.ObjectID = "7";
  e.Clock = 3000000000;  // past 2038: Unsigned32
  e.Severity = 5;
  e.Acknowledged = true;
  table.RebuildProblemTriggers(*api.GetProblemTriggers(false), conf.SNMP, {e});
  assignGroupHandlers(ctx, dir, problemSubtreeList(conf));
  const int before = static_cast<int>(api.calls().size());
  const std::string b = "1.3.6.1.4.1.3043.7.56.";
  auto v = at("::problem::", b + "13.7", 1);
  ASSERT_TRUE(v.isText());
  EXPECT_EQ(v.asText(), "12345678901");
  v = at("::problem::", b + "14.7", 1);
  ASSERT_TRUE(v.isGauge32());
  EXPECT_EQ(v.asGauge32(), 3000000000u);
  v = at("::problem::", b + "15.7", 1);
  ASSERT_TRUE(v.isInteger());
  EXPECT_EQ(v.asInteger(), 5);
  v = at("::problem::", b + "16.7", 1);
  ASSERT_TRUE(v.isInteger());
  EXPECT_EQ(v.asInteger(), 1);
  EXPECT_EQ(static_cast<int>(api.calls().size()), before);
  // Trigger 8 is in problem but problem.get named no event of it.
  EXPECT_TRUE(at("::problem::", b + "13.8", 1).isError());
  EXPECT_TRUE(at("::problem::", b + "4.8", 2).isText());
}

}  // namespace
}  // namespace relvane
