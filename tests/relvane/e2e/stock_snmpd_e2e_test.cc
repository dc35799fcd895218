// Debian's own snmpd.conf (a copy of the file the snmpd package ships, in
// testdata) plus the shipped examples/snmpd/relvane.conf, as docs/admin.md
// tells an admin to install them: relvane's subtrees walk through the stock
// "systemonly" view and a notification reaches the sink. Without the two
// view lines the same walk finds nothing.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

using relvane::testing::RunProcess;

std::string readSource(const std::string& path) {
  std::ifstream f(std::string(RELVANE_SOURCE_DIR) + "/" + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The bindings with a value: a walk that runs into the end of a view ends
// with an exception line.
std::size_t values(const std::vector<Varbind>& walk) {
  return static_cast<std::size_t>(std::count_if(walk.begin(), walk.end(), [](const Varbind& v) { return !v.type.empty(); }));
}

class E2EStockSnmpd : public E2EFixture {
 protected:
  // The stock file and the shipped lines, with only what a test cannot
  // use changed: the stock file's system folder and its UDP 161 give way
  // to the harness's own, the socket, its owners and the NMS address too.
  // withViews false leaves out the two view lines.
  std::string Config(bool withViews) {
    std::string stock = readSource("tests/relvane/testdata/snmpd/debian12-snmpd.conf");
    std::string ours = readSource("examples/snmpd/relvane.conf");
    EXPECT_NE(stock.find("includeDir /etc/snmp/snmpd.conf.d"), std::string::npos);
    EXPECT_NE(stock.find("rocommunity  public default -V systemonly"), std::string::npos);
    const std::string confd = snmpd_.dir() + "/snmpd.conf.d";
    std::filesystem::create_directories(confd);
    stock = std::regex_replace(stock, std::regex("includeDir /etc/snmp/snmpd.conf.d"), "includeDir " + confd);
    // The harness gives snmpd its port on the command line.
    stock = std::regex_replace(stock, std::regex(R"(\nagentaddress[^\n]*)"), "\n");
    ours = std::regex_replace(ours, std::regex(R"(agentXSocket\s+/var/agentx/master)"),
                              "agentXSocket unix:" + snmpd_.agentxSocket());
    ours = std::regex_replace(ours, std::regex(R"(agentXPerms[^\n]*)"), "agentXPerms 0777 0777");
    ours = std::regex_replace(ours, std::regex(R"(\ntrap2sink\s+192\.0\.2\.40 public)"),
                              "\ntrap2sink 127.0.0.1:" + std::to_string(snmpd_.trapPort()) + " public");
    if (!withViews) ours = std::regex_replace(ours, std::regex(R"(\nview[^\n]*)"), "\n");
    std::ofstream(confd + "/relvane.conf") << ours;
    return stock;
  }

  void Start(bool withViews) {
    snmpd_.setConfig(Config(withViews));
    StartSnmpd();
    if (HasFatalFailure()) return;
    zbx_->setHostGroups({{"2", "Linux servers"}});
    FakeTrigger t = Tagged("70001", "17");
    t.value = 1;
    t.groupids = {"2"};
    zbx_->setTriggers({t});
    json conf = E2EFixture::Config();
    conf["SNMP"]["Hostgroups"]["Groups"] = json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}}});
    conf["SNMP"]["OIDSuffixTrapsEnabled"] = true;
    StartDaemon(conf);
  }
};

TEST_F(E2EStockSnmpd, DocumentedLinesOpenTheViewAndForwardNotifications) {
  Start(true);
  if (HasFatalFailure()) return;
  // The stock view still answers what it did.
  EXPECT_FALSE(Get({"1.3.6.1.2.1.1.5.0"}).empty());
  EXPECT_EQ(values(Walk(kBase)), kTriggerObjects) << snmpd_.snmpdLog() << daemon_.Log();
  EXPECT_EQ(values(Walk(kProblemBase)), kProblemObjects);
  EXPECT_EQ(values(Walk(kHostgroupBase)), 9u);
  EXPECT_EQ(Get({Join(kBase, 4, "17")}),
            (std::vector<Varbind>{{Join(kBase, 4, "17"), "STRING", "Trigger 70001"}}));
  // A notification goes out through the sink of the shipped lines.
  auto r = RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                       "http://" + daemon_.httpListen() + "/trap?triggerid=70001"});
  EXPECT_EQ(r.out, "200") << daemon_.Log();
  EXPECT_TRUE(snmpd_.WaitForTrap(Join(kBase, 2, "17"))) << snmpd_.trapLog();
}

TEST_F(E2EStockSnmpd, WithoutTheViewLinesTheStockFileHidesEverything) {
  Start(false);
  if (HasFatalFailure()) return;
  EXPECT_EQ(values(Walk(kBase)), 0u);
  auto got = Get({Join(kBase, 4, "17")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, kNoSuchObject);
}

}  // namespace
}  // namespace relvane::e2e
