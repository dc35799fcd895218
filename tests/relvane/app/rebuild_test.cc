// The rebuilds against an in-memory Zabbix API: which table each answer
// replaces, keeps or empties, the lines they log, and the handler assignment
// that follows a manual rebuild.
#include "relvane/app/rebuild.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/fake_zabbix_api.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testsupport::FakeZabbixApi;
using Query = FakeZabbixApi::Query;

zabbix::Trigger trigger(const std::string& id, bool inProblem) {
  zabbix::Trigger t;
  t.TriggerID = id;
  t.Status = "0";
  t.Severity = 3;
  t.AlarmState = inProblem ? 1 : 0;
  t.Tags = {{"OIDSuffix", id}};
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
      {"one found", {{"DB", "3"}}, {}, 1, {"One or more configured hostgroups were not found"}},
      {"none found", {}, {}, 0, {"Hostgroups not found"}},
      {"no results", {}, Error("Application error. No results were found."), 0, {"Hostgroups not found"}},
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
  // A failed problem query keeps the problem part and is logged twice.
  zbx->failNext(Query::kProblemTriggers, Error("Post \"x\": timeout"));
  {
    CapturedLog log;
    EXPECT_FALSE(rebuildProblemCache(d));
    EXPECT_EQ(log.count("Mapping table build failed: Post \"x\": timeout"), 2u) << log.dump();
  }
  EXPECT_EQ(entries(kProblemGroup), 1u);
  // The problem query carries SNMP.ProblemHideAck.
  d.conf.SNMP.ProblemHideAck = true;
  ASSERT_TRUE(rebuildProblemCache(d));
  EXPECT_TRUE(zbx->calls().back().hideAck);
  // A base build drops the problem part; a problem answer without any
  // trigger in problem adds nothing back.
  zbx->setTriggers({trigger("7", false), trigger("8", false)});
  ASSERT_TRUE(rebuildCache(d));
  EXPECT_EQ(entries(kDefaultGroup), 2u);
  EXPECT_EQ(entries(kProblemGroup), 0u);
}

TEST_F(RebuildTest, ManualRebuildAssignsEverySubtree) {
  std::map<std::string, std::shared_ptr<agentx::Session>> sessions;
  for (const char* name : {kDefaultGroup, kProblemGroup, "::hostgroups::"}) {
    sessions[name] = std::make_shared<agentx::Session>(nullptr, 1s);
    d.sessions.add(name, sessions[name]);
  }
  manualRebuild(d);
  for (const auto& [name, s] : sessions) EXPECT_NE(s->Handler(), nullptr) << name;
  EXPECT_EQ(zbx->count(Query::kHostgroups), 1);
  EXPECT_EQ(zbx->count(Query::kOIDSuffixTriggers), 1);
  EXPECT_EQ(zbx->count(Query::kProblemTriggers), 1);
}

}  // namespace
}  // namespace relvane
