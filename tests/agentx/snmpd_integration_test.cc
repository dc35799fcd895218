// The client against a real net-snmp snmpd as master agent, driven by the
// net-snmp command-line tools.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <filesystem>

#include "agentx/client.h"
#include "support/agentx_table_handler.h"
#include "support/captured_log.h"
#include "support/snmpd_harness.h"
#include "support/temp_dir.h"

namespace relvane::agentx {
namespace {

using namespace std::chrono_literals;
using testing::AgentXTableHandler;
using testing::CapturedLog;
using testing::ProcessResult;
using testing::SnmpdHarness;

const std::string kBase = "1.3.6.1.4.1.99999.7";

std::string describe(const ProcessResult& r) {
  return fmt::format("exit {}{}\nstdout:\n{}\nstderr:\n{}", r.exitCode, r.timedOut ? " (timed out)" : "", r.out, r.err);
}

class SnmpdIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SnmpdHarness::Available()) GTEST_SKIP() << "net-snmp (snmpd, snmptrapd, snmp tools) not installed";
    std::string error;
    ASSERT_TRUE(snmpd.Start(&error)) << error;
    // 100 integers, 100 strings and 100 gauges under one subtree.
    for (int i = 1; i <= 100; ++i) {
      table->add(MustParseOID(fmt::format("{}.1.{}", kBase, i)), pdu::VariableTypeInteger, std::int32_t{i * 3 - 150});
      table->add(MustParseOID(fmt::format("{}.2.{}", kBase, i)), pdu::VariableTypeOctetString, fmt::format("name-{}", i));
      table->add(MustParseOID(fmt::format("{}.3.{}", kBase, i)), pdu::VariableTypeGauge32, std::uint32_t(i * 1000));
    }
    client.Net = "unix";
    client.Address = address.empty() ? snmpd.agentxSocket() : address;
    client.Timeout = 5s;
    client.ReconnectInterval = 100ms;
    client.NameOID = MustParseOID(kBase);
    client.Name = "it";
    auto st = client.Open();
    ASSERT_TRUE(st) << st.error().text();
    auto s = client.Session();
    ASSERT_TRUE(s) << s.error().text();
    session = *s;
    auto reg = session->Register(127, MustParseOID(kBase));
    ASSERT_TRUE(reg) << reg.error().text();
    session->SetHandler(table);
  }

  // The tools' line for one table entry.
  std::string line(const OID& oid) const {
    const auto& e = table->table.at(oid);
    std::string value;
    switch (e.type) {
      case pdu::VariableTypeInteger: value = fmt::format("INTEGER: {}", std::get<std::int32_t>(e.value)); break;
      case pdu::VariableTypeOctetString: value = fmt::format("STRING: \"{}\"", std::get<std::string>(e.value)); break;
      case pdu::VariableTypeGauge32: value = fmt::format("Gauge32: {}", std::get<std::uint32_t>(e.value)); break;
      default: value = "?";
    }
    return "." + oid.String() + " = " + value + "\n";
  }
  std::string line(const std::string& oid) const { return line(MustParseOID(oid)); }

  std::string wholeTable() const {
    std::string out;
    for (const auto& [oid, entry] : table->table) out += line(oid);
    return out;
  }

  std::string address;  // of the master agent, when not snmpd's own socket
  CapturedLog log;
  SnmpdHarness snmpd;
  Client client;
  std::shared_ptr<Session> session;
  std::shared_ptr<AgentXTableHandler> table = std::make_shared<AgentXTableHandler>();
};

TEST_F(SnmpdIntegration, GetGetNextWalkAndBulkWalk) {
  auto get = snmpd.Get({kBase + ".1.5"});
  EXPECT_EQ(get.out, line(kBase + ".1.5")) << describe(get);

  auto absent = snmpd.Get({kBase + ".1.999"});
  EXPECT_EQ(absent.out, "." + kBase + ".1.999 = No Such Object available on this agent at this OID\n")
      << describe(absent);

  auto next = snmpd.GetNext({kBase + ".1.5", kBase + ".1.100", kBase});
  EXPECT_EQ(next.out, line(kBase + ".1.6") + line(kBase + ".2.1") + line(kBase + ".1.1")) << describe(next);

  auto walk = snmpd.Walk(kBase);
  EXPECT_EQ(walk.exitCode, 0) << describe(walk);
  EXPECT_EQ(walk.out, wholeTable()) << describe(walk);

  auto bulk = snmpd.BulkWalk(kBase, {"-Cr25"});
  EXPECT_EQ(bulk.exitCode, 0) << describe(bulk);
  EXPECT_EQ(bulk.out, wholeTable()) << describe(bulk);

  auto part = snmpd.Walk(kBase + ".2");
  EXPECT_EQ(std::count(part.out.begin(), part.out.end(), '\n'), 100) << describe(part);
}

TEST_F(SnmpdIntegration, GetOfThreeObjectsIsAnsweredFully) {
  auto get = snmpd.Get({kBase + ".1.1", kBase + ".2.2", kBase + ".3.3"});
  EXPECT_EQ(get.exitCode, 0) << describe(get);
  EXPECT_EQ(get.out, line(kBase + ".1.1") + line(kBase + ".2.2") + line(kBase + ".3.3")) << describe(get);
  EXPECT_EQ(snmpd.snmpdLog().find("illegal"), std::string::npos) << snmpd.snmpdLog();
}

TEST_F(SnmpdIntegration, NotifyReachesTrapReceiver) {
  pdu::Variables vars;
  vars.Add(MustParseOID("1.3.6.1.2.1.1.3.0"), pdu::VariableTypeTimeTicks, std::chrono::nanoseconds(12340ms));
  vars.Add(MustParseOID("1.3.6.1.6.3.1.1.4.1.0"), pdu::VariableTypeObjectIdentifier, std::string(kBase + ".0.1"));
  vars.Add(MustParseOID(kBase + ".2.1"), pdu::VariableTypeOctetString, std::string("hello trap"));
  vars.Add(MustParseOID(kBase + ".1.1"), pdu::VariableTypeInteger, std::int32_t{-7});
  auto st = session->Notify(vars);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(snmpd.WaitForTrap("hello trap")) << snmpd.trapLog();
  std::string trap = snmpd.trapLog();
  for (const std::string& want : {std::string(".1.3.6.1.6.3.1.1.4.1.0 = OID: .") + kBase + ".0.1",
                                  "." + kBase + ".2.1 = STRING: \"hello trap\"",
                                  "." + kBase + ".1.1 = INTEGER: -7",
                                  std::string(".1.3.6.1.2.1.1.3.0 = Timeticks: (1234)")}) {
    EXPECT_NE(trap.find(want), std::string::npos) << want << "\n" << trap;
  }
}

TEST_F(SnmpdIntegration, DuplicateRegistrationIsRefused) {
  Client other;
  other.Address = snmpd.agentxSocket();
  other.Timeout = 5s;
  other.NameOID = MustParseOID(kBase);
  other.Name = "other";
  ASSERT_TRUE(other.Open());
  auto s = other.Session();
  ASSERT_TRUE(s) << s.error().text();
  auto st = (*s)->Register(127, MustParseOID(kBase));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ErrorDuplicateRegistration");
  // The first registration still serves.
  auto get = snmpd.Get({kBase + ".1.2"});
  EXPECT_EQ(get.out, line(kBase + ".1.2")) << describe(get);
}

// A manager with a write community sets one of our objects: snmpd is told
// notWritable at once, the manager hears it, and the session stays.
TEST_F(SnmpdIntegration, SetIsRefusedAtOnceAndTheSubtreeKeepsServing) {
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto set = snmpd.Tool("snmpset", {"-c", "private", "-r", "0"}, {kBase + ".1.5", "i", "7"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(set.err.find("Reason: notWritable"), std::string::npos) << describe(set);
    EXPECT_NE(set.err.find("Failed object: ." + kBase + ".1.5"), std::string::npos) << describe(set);
    // Well inside snmpd's patience (agentXTimeout 1 s): no wait for it.
    EXPECT_LT(took, 1s) << describe(set);
    auto get = snmpd.Get({kBase + ".1.5"});
    EXPECT_EQ(get.out, line(kBase + ".1.5")) << describe(get);
  }
  EXPECT_EQ(log.count("lost connection"), 0u) << log.dump();
  EXPECT_EQ(log.count("session closed by the master agent"), 0u) << log.dump();
  EXPECT_EQ(log.count("unhandled packet"), 0u) << log.dump();
}

// A fresh snmpd numbers its sessions from the start again, so another
// subagent takes the first number before ours may reconnect: ours reaches
// the master through a symlink that is missing until then.
class SnmpdRestart : public SnmpdIntegration {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(snmpd.agentxSocket(), link);
    address = link.string();
    SnmpdIntegration::SetUp();
  }
  testing::TempDir dir;
  std::filesystem::path link = dir.path() / "master";
};

TEST_F(SnmpdRestart, ReconnectsReopensAndServesAgain) {
  std::uint32_t before = session->ID();
  snmpd.StopSnmpd(SIGKILL);
  ASSERT_TRUE(log.waitFor("lost connection - try to re-connect [it] ...")) << log.dump();
  std::filesystem::remove(link);
  ASSERT_TRUE(log.waitFor("try to reconnect [it]: dial unix " + link.string() + ": connect: ")) << log.dump();
  std::string error;
  ASSERT_TRUE(snmpd.Start(&error)) << error;

  Client first;
  first.Address = snmpd.agentxSocket();
  first.NameOID = MustParseOID(kBase);
  first.Name = "first";
  ASSERT_TRUE(first.Open());
  auto taken = first.Session();
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ((*taken)->ID(), before);  // the number ours had before

  std::filesystem::create_symlink(snmpd.agentxSocket(), link);
  ASSERT_TRUE(log.waitFor("successful re-connected [it, sid: ")) << log.dump();
  EXPECT_NE(session->ID(), before);
  EXPECT_EQ(log.count(fmt::format("successful re-connected [it, sid: {}]", session->ID())), 1u) << log.dump();
  auto walk = snmpd.Walk(kBase);
  EXPECT_EQ(walk.out, wholeTable()) << describe(walk);
}

}  // namespace
}  // namespace relvane::agentx
