// Start-up of the daemon binary against a real snmpd: the order of its log
// lines, and the exits when snmpd cannot be reached or refuses a subtree.
#include <algorithm>
#include <functional>

#include "e2e_fixture.h"
#include "support/fake_agentx_master.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;

class E2EStartup : public E2EFixture {};

// The index of the first line equal to `line`, or -1.
int indexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

TEST_F(E2EStartup, LogsTheStartInOrder) {
  zbx_->setVersion("6.0.14");
  zbx_->setHostGroups({{"2", "Linux servers"}});
  zbx_->setTriggers({Tagged("1", "1")});
  StartSnmpd();
  json conf = Config();
  conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}}});
  StartDaemon(conf);
  auto lines = daemon_.Lines();
  const std::vector<std::string> want = {
      "Read the configuration from " + (daemon_.dir().path() / "relvane.json").string(),
      "Connected to Zabbix API v6.0.14",
      std::string("Subtree ") + kGroupBase + " binded to net",
      std::string("Subtree ") + kBase + " binded to default",
      std::string("Subtree ") + kProblemBase + " binded to problem",
      std::string("Subtree ") + kHostgroupBase + " binded to hostgroups",
      "Subtree 1.3.6.1.4.1.3043.8.4 binded to status",
      "Connected to snmpd",
      "HTTP server started on " + daemon_.httpListen(),
      "Ready",
  };
  int last = -1;
  for (const auto& w : want) {
    int i = indexOf(lines, w);
    EXPECT_GT(i, last) << "'" << w << "' missing or out of order in\n" << daemon_.Log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), w), 1) << w;
    last = std::max(last, i);
  }
  // Nothing but the rebuild's lines between the sessions and the HTTP server;
  // here the build succeeds and writes none.
  EXPECT_EQ(lines.size(), want.size()) << daemon_.Log();
}

TEST_F(E2EStartup, MissingAgentXSocketExitsOneWithOneLine) {
  zbx_->setTriggers({Tagged("1", "1")});
  json conf = Config();
  conf["AgentX"]["Address"] = (daemon_.dir().path() / "no-such-socket").string();
  ASSERT_TRUE(daemon_.Start(conf.dump()));
  // It does not wait for the master agent.
  EXPECT_EQ(daemon_.WaitExit(20s), 1) << daemon_.Log();
  auto lines = daemon_.Lines();
  ASSERT_EQ(lines.size(), 3u) << daemon_.Log();
  EXPECT_EQ(lines[0], "Read the configuration from " + (daemon_.dir().path() / "relvane.json").string());
  EXPECT_EQ(lines[1], "Connected to Zabbix API v7.2.0");
  EXPECT_NE(lines[2].find("no-such-socket"), std::string::npos) << lines[2];
}

// A master agent that accepts the connection and never answers the Open:
// start-up gives up after the AgentX timeout instead of waiting for ever.
TEST_F(E2EStartup, SilentMasterAgentEndsTheStartAfterTheTimeout) {
  zbx_->setTriggers({Tagged("1", "1")});
  relvane::testing::FakeAgentXMaster master;
  json conf = Config();
  conf["AgentX"]["Address"] = master.address();
  conf["AgentX"]["Timeout"] = 2;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon_.Start(conf.dump()));
  ASSERT_TRUE(master.Accept());
  auto open = master.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->header.Type, agentx::pdu::TypeOpen);
  EXPECT_EQ(daemon_.WaitExit(20s), 1) << daemon_.Log();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  EXPECT_NE(daemon_.Log().find("no response to TypeOpen within 2s"), std::string::npos) << daemon_.Log();
}

TEST_F(E2EStartup, DuplicateSubtreesExitOne) {
  zbx_->setTriggers({Tagged("1", "1")});
  StartSnmpd();
  struct Case {
    std::string name;
    std::function<void(json&)> change;
  } cases[] = {
      {"OID group on the default subtree", [](json& c) { c["SNMP"]["OIDGroups"][0]["baseoid"] = kBase; }},
      {"host groups on the problem subtree", [](json& c) { c["SNMP"]["Hostgroups"]["BaseOID"] = kProblemBase; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json conf = Config();
    c.change(conf);
    ASSERT_TRUE(daemon_.Start(conf.dump()));
    EXPECT_EQ(daemon_.WaitExit(30s), 1) << daemon_.Log();
    EXPECT_EQ(daemon_.Count("Connected to snmpd"), 0) << daemon_.Log();
    EXPECT_EQ(daemon_.Count("Ready"), 0);
    // The refusal is the last word.
    auto lines = daemon_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("ErrorDuplicateRegistration"), std::string::npos) << daemon_.Log();
    // snmpd forgets the dead daemon's sessions; the next case starts clean.
  }
}

}  // namespace
}  // namespace relvane::e2e
