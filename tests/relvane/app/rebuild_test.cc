// The rebuilds against an in-memory Zabbix API: which table each answer
// replaces, keeps or empties, the lines they log, and the handler assignment
// that follows a manual rebuild.
#include "relvane/app/rebuild.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/fake_zabbix_api.h"
#include "support/sample_triggers.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testsupport::FakeZabbixApi;
using Query = FakeZabbixApi::Query;

zabbix::Trigger trigger(const std::string& id, bool inProblem) {
  zabbix::Trigger t = testsupport::taggedTrigger(id, id);
  t.Status = "0";
  t.Severity = 3;
  t.AlarmState = inProblem ? 1 : 0;
  return t;
}

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.conf.SNMP.BaseOID = "1.3.6.1.4.1.3043.7.55";
    d.conf.SNMP.ProblemBaseOID = "1.3.6.1.4.1.3043.7.56";
    d.conf.SNMP.Hostgroups.BaseOID = "1.3.6.1.4.1.3043.7.57";
    d.conf.SNMP.Hostgroups.Groups = {{"Linux servers", "1"}, {"DB", "2"}};
    d.initCache();
    auto api = std::make_unique<FakeZabbixApi>();
    zbx = api.get();
    d.connectZabbix(std::move(api));
    zbx->setTriggers({trigger("7", true), trigger("8", false)});
    zbx->setHostgroups({{"Linux servers", "2"}, {"DB", "3"}});
  }
  std::size_t hostgroupCount() { return d.hostgroups.Get()->size(); }
  std::size_t entries(const std::string& group) { return d.table.GroupEntries(group).size(); }

  Daemon d;
  FakeZabbixApi* zbx = nullptr;
};

TEST_F(RebuildTest, HostgroupAnswers) {
  struct Case {
    std::string name;
    std::vector<zabbix::hostgroup> groups;
    std::optional<Error> fault;
    std::size_t table;  // host groups after, from 2 before
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"all found", {{"Linux servers", "2"}, {"DB", "3"}}, {}, 2, {}},
      {"one found", {{"DB", "3"}}, {}, 1, {"One or more configured hostgroups were not found: \"Linux servers\""}},
      // More answers than names (a name Zabbix holds twice): none is missing.
      {"one twice", {{"DB", "3"}, {"DB", "4"}, {"Linux servers", "2"}}, {}, 2,
       {"One or more configured hostgroups were not found"}},
      {"none found", {}, {}, 0, {"Hostgroups not found"}},
      {"no results", {}, Error("Application error. No results were found.", ErrorKind::kNotFound), 0,
       {"Hostgroups not found"}},
      // Only the kind counts: the same text of another kind is a failure.
      {"text only", {}, Error("Application error. No results were found."), 2,
       {"Can't get a list of hostgroups: Application error. No results were found."}},
      // A failed query says nothing about the host groups: the table stays.
      {"failed", {}, Error("Post \"x\": connection refused"), 2,
       {"Can't get a list of hostgroups: Post \"x\": connection refused"}},
  };
  for (const auto& c : cases) {
    zbx->setHostgroups({{"Linux servers", "2"}, {"DB", "3"}});
    ASSERT_TRUE(rebuildBaseCache(d));
    ASSERT_EQ(hostgroupCount(), 2u);
    zbx->setHostgroups(c.groups);
    if (c.fault) zbx->failNext(Query::kHostgroups, *c.fault);
    CapturedLog log;
    EXPECT_TRUE(rebuildBaseCache(d)) << c.name;  // the triggers still build
    EXPECT_EQ(hostgroupCount(), c.table) << c.name;
    EXPECT_EQ(log.texts(), c.lines) << c.name;
  }
}

TEST_F(RebuildTest, TriggerAnswers) {
  ASSERT_TRUE(rebuildCache(d));
  EXPECT_EQ(entries(kDefaultGroup), 2u);
  EXPECT_EQ(entries(kProblemGroup), 1u);

  // A failed or empty trigger answer fails the build; the table stays.
  struct Case {
    std::vector<zabbix::Trigger> triggers;
    std::optional<Error> fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{trigger("9", true)}, Error("Post \"x\": timeout"), "Post \"x\": timeout"},
      {{}, {}, "triggers not found"},
  };
  for (const auto& c : cases) {
    zbx->setTriggers(c.triggers);
    if (c.fault) zbx->failNext(Query::kOIDSuffixTriggers, *c.fault);
    CapturedLog log;
    auto st = rebuildBaseCache(d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Mapping table build failed: " + c.error});
    EXPECT_EQ(entries(kDefaultGroup), 2u);
  }
}

TEST_F(RebuildTest, ProblemPart) {
  ASSERT_TRUE(rebuildCache(d));
  ASSERT_EQ(entries(kProblemGroup), 1u);
  // A failed problem query keeps the problem part and is logged once.
  zbx->failNext(Query::kProblemTriggers, Error("Post \"x\": timeout"));
  {
    CapturedLog log;
    EXPECT_FALSE(rebuildProblemCache(d));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Mapping table build failed: Post \"x\": timeout"});
  }
  EXPECT_EQ(entries(kProblemGroup), 1u);
  // The problem query carries SNMP.ProblemHideAck.
  d.conf.SNMP.ProblemHideAck = true;
  ASSERT_TRUE(rebuildProblemCache(d));
  auto calls = zbx->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].query, Query::kProblemTriggers);
  EXPECT_TRUE(calls[calls.size() - 2].hideAck);
  // The open problems' events come with the part, in the same build: when
  // they cannot be read the part stays as it was.
  EXPECT_EQ(calls.back().query, Query::kProblems);
  zbx->failNext(Query::kProblems, Error("Post \"x\": timeout"));
  {
    CapturedLog log;
    EXPECT_FALSE(rebuildProblemCache(d));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Mapping table build failed: Post \"x\": timeout"});
  }
  // A repeat in the same episode is left to the summary.
  zbx->failNext(Query::kProblems, Error("Post \"x\": timeout"));
  {
    CapturedLog log;
    EXPECT_FALSE(rebuildProblemCache(d));
    EXPECT_EQ(log.texts(), std::vector<std::string>{}) << log.dump();
  }
  ASSERT_EQ(entries(kProblemGroup), 1u);
  // The last problem resolved: an answer without any trigger in problem
  // empties the part at that tick.
  zbx->setTriggers({trigger("7", false), trigger("8", false)});
  ASSERT_TRUE(rebuildProblemCache(d));
  EXPECT_EQ(entries(kProblemGroup), 0u);
  EXPECT_NE(d.table.GetGroup(kProblemGroup), nullptr);
  // A base build keeps the problem part; the next problem answer replaces it.
  ASSERT_TRUE(rebuildBaseCache(d));
  EXPECT_EQ(entries(kProblemGroup), 0u);
  EXPECT_NE(d.table.GetGroup(kProblemGroup), nullptr);
  zbx->setTriggers({trigger("7", true), trigger("8", false)});
  ASSERT_TRUE(rebuildBaseCache(d));
  EXPECT_EQ(entries(kProblemGroup), 0u);
  ASSERT_TRUE(rebuildProblemCache(d));
  EXPECT_EQ(entries(kDefaultGroup), 2u);
  EXPECT_EQ(entries(kProblemGroup), 1u);
}

// What was never read is not served as empty: a subtree whose part of the
// tables is unknown gets no registry, and its session answers errors.
TEST_F(RebuildTest, UnknownPartsGetNoRegistry) {
  std::map<std::string, std::shared_ptr<agentx::Session>> sessions;
  for (const char* name : {kDefaultGroup, kProblemGroup, "::hostgroups::"}) {
    sessions[name] = std::make_shared<agentx::Session>(nullptr, 1s);
    d.sessions.add(name, sessions[name]);
  }
  auto installed = [&] {
    std::map<std::string, bool> out;
    for (const auto& [name, s] : sessions) out[name] = s->Handler() != nullptr;
    return out;
  };
  using Installed = std::map<std::string, bool>;

  // Nothing read yet.
  d.assignHandlers({kDefaultGroup, kProblemGroup});
  EXPECT_EQ(installed(), (Installed{{kDefaultGroup, false}, {kProblemGroup, false}, {"::hostgroups::", false}}));

  // Both queries of the base build fail.
  zbx->failNext(Query::kHostgroups, Error("Post \"x\": timeout"));
  zbx->failNext(Query::kOIDSuffixTriggers, Error("Post \"x\": timeout"));
  {
    CapturedLog log;
    auto st = manualRebuild(d);
    ASSERT_FALSE(st);
    EXPECT_TRUE(needsRetry(st));
  }
  EXPECT_EQ(installed(), (Installed{{kDefaultGroup, false}, {kProblemGroup, false}, {"::hostgroups::", false}}));

  // No tagged trigger at all is an answer: served, empty, and no retry; the
  // problem part is built all the same.
  zbx->setTriggers({});
  {
    CapturedLog log;
    auto st = manualRebuild(d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "triggers not found");
    EXPECT_FALSE(needsRetry(st));
  }
  EXPECT_EQ(installed(), (Installed{{kDefaultGroup, true}, {kProblemGroup, true}, {"::hostgroups::", true}}));
  EXPECT_EQ(d.table.GroupEntries(kDefaultGroup).size(), 0u);

  // Once read, a failed problem query leaves the problem part as it was.
  zbx->setTriggers({trigger("7", true)});
  zbx->failNext(Query::kProblemTriggers, Error("Post \"x\": timeout"));
  {
    CapturedLog log;
    EXPECT_TRUE(needsRetry(manualRebuild(d)));
  }
  EXPECT_EQ(installed(), (Installed{{kDefaultGroup, true}, {kProblemGroup, true}, {"::hostgroups::", true}}));
}

// A problem query that fails before any succeeded leaves the problem
// subtree unknown while the base subtrees are served.
TEST_F(RebuildTest, ProblemSubtreeUnknownUntilAProblemAnswer) {
  std::map<std::string, std::shared_ptr<agentx::Session>> sessions;
  for (const char* name : {kDefaultGroup, kProblemGroup}) {
    sessions[name] = std::make_shared<agentx::Session>(nullptr, 1s);
    d.sessions.add(name, sessions[name]);
  }
  zbx->failNext(Query::kProblemTriggers, Error("Post \"x\": timeout"));
  {
    CapturedLog log;
    EXPECT_TRUE(needsRetry(manualRebuild(d)));
  }
  EXPECT_NE(sessions[kDefaultGroup]->Handler(), nullptr);
  EXPECT_EQ(sessions[kProblemGroup]->Handler(), nullptr);
  ASSERT_TRUE(rebuildProblemCache(d));
  d.assignGroupHandlers({kProblemGroup});
  EXPECT_NE(sessions[kProblemGroup]->Handler(), nullptr);
}

}  // namespace
}  // namespace relvane
