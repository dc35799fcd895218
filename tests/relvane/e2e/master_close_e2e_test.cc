// The daemon binary under a scripted master agent that ends a session with
// a Close and refuses notifications with notOpen until it is opened again:
// the subtree is opened and registered again on the same connection,
// "/metrics" and the status page say it was closed and is back, and the
// next /trap is delivered.
#include "e2e_fixture.h"
#include "agentx/pdu/error.h"
#include "support/fake_agentx_master.h"
#include "support/hex.h"
#include "support/subprocess.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgentXMaster;
using testing::RunProcess;
namespace pdu = agentx::pdu;

class E2EMasterClose : public E2EFixture {
 protected:
  std::string get(const std::string& path) const {
    auto r = RunProcess({"curl", "-s", "-m", "10", "http://" + daemon_.httpListen() + path});
    return r.out;
  }
  // The value of one series in "/metrics", or -1.
  double metric(const std::string& series) const {
    const std::string body = get("/metrics");
    auto at = body.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(body.substr(at + series.size() + 2));
  }
  // Answers the Open and the Register of one session with the id given.
  void openAndRegister(std::uint32_t sid) {
    auto open = master.Read();
    ASSERT_TRUE(open) << daemon_.Log();
    ASSERT_EQ(open->header.Type, pdu::TypeOpen);
    master.Send(FakeAgentXMaster::Response(sid, open->header.PacketID));
    auto reg = master.Read();
    ASSERT_TRUE(reg) << daemon_.Log();
    ASSERT_EQ(reg->header.Type, pdu::TypeRegister);
    EXPECT_EQ(reg->header.SessionID, sid);
    master.Send(FakeAgentXMaster::Response(sid, reg->header.PacketID));
  }

  FakeAgentXMaster master;
};

TEST_F(E2EMasterClose, ClosedSessionIsOpenedAgainAndTheNextTrapDelivered) {
  zbx_->setTriggers({Tagged("60001", "1")});
  json conf = Config();
  conf["AgentX"]["Address"] = master.address();
  conf["SNMP"]["ProblemBaseOID"] = "";
  conf["SNMP"]["OIDGroups"] = json::array();
  conf["SNMP"]["ProblemTrapsEnabled"] = false;
  conf["SNMP"]["OIDSuffixTrapsEnabled"] = true;
  ASSERT_TRUE(daemon_.Start(conf.dump(2)));
  // One connection per subtree, opened one after another, "::default::"
  // first; session ids 1, 2, ... in that order.
  std::size_t subtrees = 0;
  while (master.AcceptAnother(subtrees == 0 ? 20s : 2s)) openAndRegister(static_cast<std::uint32_t>(++subtrees));
  ASSERT_GE(subtrees, 2u) << daemon_.Log();
  ASSERT_TRUE(daemon_.WaitReady()) << daemon_.Log();
  EXPECT_EQ(metric("relvane_agentx_registered_subtrees"), static_cast<double>(subtrees));

  // The master agent ends the default session.
  master.Use(0);
  master.Send(FakeAgentXMaster::Raw(pdu::TypeClose, 1, 0, 0, testing::Hex("04 00 00 00")));
  auto reopen = master.Read();
  ASSERT_TRUE(reopen) << daemon_.Log();
  ASSERT_EQ(reopen->header.Type, pdu::TypeOpen);
  EXPECT_EQ(metric("relvane_agentx_registered_subtrees"), static_cast<double>(subtrees - 1));
  EXPECT_EQ(metric("relvane_agentx_sessions_closed_total{reason=\"timeouts\"}"), 1);
  const auto again = static_cast<std::uint32_t>(subtrees) + 1;
  master.Send(FakeAgentXMaster::Response(again, reopen->header.PacketID));
  auto reg = master.Read();
  ASSERT_TRUE(reg) << daemon_.Log();
  ASSERT_EQ(reg->header.Type, pdu::TypeRegister);
  EXPECT_EQ(reg->header.SessionID, again);
  master.Send(FakeAgentXMaster::Response(again, reg->header.PacketID));
  ASSERT_TRUE(daemon_.WaitForCount(
      "session reopened [::default::, sid: " + std::to_string(again) + "] after the master agent closed it", 1))
      << daemon_.Log();
  EXPECT_EQ(metric("relvane_agentx_registered_subtrees"), static_cast<double>(subtrees));
  const std::string page = get("/");
  EXPECT_NE(page.find("Sessions closed by the master agent"), std::string::npos) << page;
  EXPECT_NE(page.find("reasonTimeouts; opened again: "), std::string::npos) << page;
  EXPECT_EQ(page.find("NOT REGISTERED"), std::string::npos) << page;

  // The next /trap goes through one of the sessions (picked at random); a
  // notOpen makes the daemon open that session again and send once more.
  std::string trapStatus;
  std::thread caller([&] {
    trapStatus = RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20",
                             "http://" + daemon_.httpListen() + "/trap?triggerid=60001"})
                     .out;
  });
  bool delivered = false, refused = false;
  std::uint32_t nextID = static_cast<std::uint32_t>(subtrees) + 2;
  for (auto until = std::chrono::steady_clock::now() + 20s; !delivered && std::chrono::steady_clock::now() < until;) {
    for (std::size_t c = 0; c < subtrees && !delivered; ++c) {
      master.Use(c);
      auto p = master.Read(100ms);
      if (!p) continue;
      if (p->header.Type == pdu::TypeOpen || p->header.Type == pdu::TypeRegister) {
        if (p->header.Type == pdu::TypeOpen) ++nextID;
        master.Send(FakeAgentXMaster::Response(nextID - 1, p->header.PacketID));
      } else if (p->header.Type == pdu::TypeNotify) {
        // The first one is refused, as for a session the master agent ended.
        const bool refuse = !refused;
        refused = true;
        master.Send(FakeAgentXMaster::Response(p->header.SessionID, p->header.PacketID,
                                               static_cast<std::uint16_t>(refuse ? pdu::ErrorNotOpen : 0)));
        delivered = !refuse;
      }
    }
  }
  caller.join();
  EXPECT_TRUE(delivered) << daemon_.Log();
  EXPECT_EQ(trapStatus, "200") << daemon_.Log();
  EXPECT_EQ(daemon_.Count("answered notOpen; opening it again"), 1) << daemon_.Log();
  EXPECT_EQ(daemon_.Count("got without session"), 0) << daemon_.Log();
  EXPECT_TRUE(daemon_.Running());
}

}  // namespace
}  // namespace relvane::e2e
