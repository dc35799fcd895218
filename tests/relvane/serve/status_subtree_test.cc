/*
 * Checks how the status subtree answers AgentX Get and GetNext requests: nine scalars at 1.0 to
 * 9.0, then a table of logged notifications under 10.1, addressed by column and then row. The
 * fixture fills a set of figures and an in-memory log with rows 40 and 41. The subtree is built
 * before either is filled and reads both when asked, so a test can change a figure and see it in
 * the next answer. Answers are turned into text, which keeps the expected values readable as plain
 * strings.
 */
#include "relvane/serve/status_subtree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relvane {
namespace {

namespace pdu = agentx::pdu;

const char* kBase = "1.3.6.1.4.1.3043.8.4";

// An empty name means that nothing was found. Otherwise the text has the form "{type name value}",
// and GetNextEdges relies on its spaces to cut out the name.
std::string show(const agentx::Answer& a) {
  if (a.Name.empty()) return "none";
  return pdu::Variable(a.Name, a.Type, a.Value).String();
}

class StatusSubtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    figures.zabbixReachable = true;
    figures.lastZabbixRead = 1800000000;
    figures.lastBaseBuild = 1799999000;
    figures.mappedTriggers = 12;
    figures.openProblems = 3;
    figures.alarmListChanged = 1799999500;
    figures.lastSequence = 41;
    // 4294967301 does not fit a Counter32; modulo 2^32 it leaves 5, which the Get test expects at
    // 8.0.
    figures.notificationsSent = (1ull << 32) + 5;  // a counter wraps
    figures.notificationsFailed = 2;
    LoggedNotification n;
    n.time = 1800000001;
    n.trapOID = "1.3.6.1.4.1.3043.0";
    n.triggerID = "7";
    n.eventID = "123456789012";
    n.value = 1;
    n.severity = 4;
    ASSERT_TRUE(log->begin(n));
    // The log numbers its rows from 40, so this closes the first one and its column 8 reads 1. Row
    // 41 below is begun but not finished and reads 2.
    ASSERT_TRUE(log->finish(40, true));
    LoggedNotification beat;  // a heartbeat: no trigger, no value, no severity
    beat.time = 1800000002;
    beat.trapOID = "1.3.6.1.4.1.3043.8.0.3";
    ASSERT_TRUE(log->begin(beat));
  }

  // A missing object is still a successful call with an empty answer, so "none" is a normal result
  // while a false return fails the test.
  std::string get(const std::string& oid) {
    agentx::Answer a;
    EXPECT_TRUE(subtree.Get(agentx::MustParseOID(oid), {}, a));
    return show(a);
  }
  // An empty end becomes an empty OID, which leaves the search unbounded.
  std::string next(const std::string& from, bool include = false, const std::string& to = "") {
    agentx::Answer a;
    EXPECT_TRUE(subtree.GetNext(agentx::MustParseOID(from), include, to.empty() ? agentx::OID{} : agentx::MustParseOID(to),
                                {}, a));
    return show(a);
  }

  StatusFigures figures;
  std::unique_ptr<NotificationLog> log = NotificationLog::inMemory(10, 40);
  // Must stay declared after the log, because its initializer dereferences that pointer.
  StatusSubtree subtree{agentx::MustParseOID(kBase), [this] { return figures; }, *log};
};

// Get needs the exact instance: "1" and "1.0.0" both miss "1.0". For the heartbeat, an unset
// number has no cell at all, while an unset trigger ID is served as an empty string.
TEST_F(StatusSubtreeTest, Get) {
  const std::string b = std::string(kBase) + ".";
  const std::pair<std::string, std::string> cases[] = {
      {b + "1.0", "{VariableTypeInteger " + b + "1.0 1}"},
      {b + "2.0", "{VariableTypeGauge32 " + b + "2.0 1800000000}"},
      {b + "3.0", "{VariableTypeGauge32 " + b + "3.0 1799999000}"},
      {b + "4.0", "{VariableTypeGauge32 " + b + "4.0 12}"},
      {b + "5.0", "{VariableTypeGauge32 " + b + "5.0 3}"},
      {b + "6.0", "{VariableTypeGauge32 " + b + "6.0 1799999500}"},
      {b + "7.0", "{VariableTypeGauge32 " + b + "7.0 41}"},
      {b + "8.0", "{VariableTypeCounter32 " + b + "8.0 5}"},
      {b + "9.0", "{VariableTypeCounter32 " + b + "9.0 2}"},
      {b + "10.0", "none"},
      {b + "1", "none"},
      {b + "1.0.0", "none"},
      {b + "11.0", "none"},
      {b + "10.1.1.40", "none"},  // the index is not served
      {b + "10.1.2.40", "{VariableTypeGauge32 " + b + "10.1.2.40 1800000001}"},
      {b + "10.1.3.40", "{VariableTypeObjectIdentifier " + b + "10.1.3.40 1.3.6.1.4.1.3043.0}"},
      {b + "10.1.4.40", "{VariableTypeOctetString " + b + "10.1.4.40 7}"},
      {b + "10.1.5.40", "{VariableTypeOctetString " + b + "10.1.5.40 123456789012}"},
      {b + "10.1.6.40", "{VariableTypeInteger " + b + "10.1.6.40 1}"},
      {b + "10.1.7.40", "{VariableTypeInteger " + b + "10.1.7.40 4}"},
      {b + "10.1.8.40", "{VariableTypeInteger " + b + "10.1.8.40 1}"},
      {b + "10.1.8.41", "{VariableTypeInteger " + b + "10.1.8.41 2}"},  // not taken (yet)
      {b + "10.1.6.41", "none"},  // the heartbeat has no value
      {b + "10.1.4.41", "{VariableTypeOctetString " + b + "10.1.4.41 }"},
      {b + "10.1.2.39", "none"},
      {b + "10.1.9.40", "none"},
      {"1.3.6.1.4.1.3043.8.5.1.0", "none"},
  };
  for (const auto& [oid, want] : cases) EXPECT_EQ(get(oid), want) << oid;
}

TEST_F(StatusSubtreeTest, GetNextWalksScalarsThenTheTableByColumn) {
  std::vector<std::string> walk;
  std::string at = kBase;
  // The full walk takes 21 answers and one empty one. The limit turns a walk that never ends into
  // a failed comparison instead of a hang.
  for (int i = 0; i < 40; ++i) {
    agentx::Answer a;
    ASSERT_TRUE(subtree.GetNext(agentx::MustParseOID(at), false, {}, {}, a));
    if (a.Name.empty()) break;
    at = a.Name.String();
    walk.push_back(at.substr(std::string(kBase).size() + 1));
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"1.0", "2.0", "3.0", "4.0", "5.0", "6.0", "7.0", "8.0", "9.0",
                                            "10.1.2.40", "10.1.2.41", "10.1.3.40", "10.1.3.41", "10.1.4.40",
                                            "10.1.4.41", "10.1.5.40", "10.1.5.41", "10.1.6.40", "10.1.7.40",
                                            "10.1.8.40", "10.1.8.41"}));
}

// The start need not exist: 4.0.7 sorts after 4.0, so 5.0 follows. The end is exclusive: from 1.0,
// an end of 2.0 gives nothing, but 2.0.1 lets 2.0 through.
TEST_F(StatusSubtreeTest, GetNextEdges) {
  const std::string b = std::string(kBase) + ".";
  struct Case {
    std::string from;
    bool include;
    std::string to;
    std::string want;  // the OID under the base, or "none"
  } cases[] = {
      {"1.3.6.1", false, "", "1.0"},
      {b + "1.0", true, "", "1.0"},
      {b + "1.0", false, "", "2.0"},
      {b + "4.0.7", false, "", "5.0"},
      {b + "9.0", false, "", "10.1.2.40"},
      {b + "10", false, "", "10.1.2.40"},
      {b + "10.1.2", false, "", "10.1.2.40"},
      {b + "10.1.2.40", true, "", "10.1.2.40"},
      {b + "10.1.2.40", false, "", "10.1.2.41"},
      {b + "10.1.2.40.5", true, "", "10.1.2.41"},
      {b + "10.1.2.41", false, "", "10.1.3.40"},
      {b + "10.1.2.4294967295", false, "", "10.1.3.40"},
      {b + "10.1.5.41", false, "", "10.1.6.40"},
      {b + "10.1.6.40", false, "", "10.1.7.40"},  // the heartbeat's empty cells are stepped over
      {b + "10.1.8.41", false, "", "none"},
      {b + "11", false, "", "none"},
      {b + "1.0", false, b + "2.0", "none"},
      {b + "1.0", false, b + "2.0.1", "2.0"},
  };
  for (const auto& c : cases) {
    std::string got = next(c.from, c.include, c.to);
    std::string want = c.want == "none" ? "none" : b + c.want;
    // Keeps the text between the first and second space, which is the name; the type and value are
    // covered by the other tests.
    if (got != "none") got = got.substr(got.find(' ') + 1, got.find(' ', got.find(' ') + 1) - got.find(' ') - 1);
    EXPECT_EQ(got, want) << c.from << (c.include ? " included" : "") << " to " << c.to;
  }
}

TEST_F(StatusSubtreeTest, NoProblemPartLeavesOpenProblemsOut) {
  figures.openProblems.reset();
  figures.zabbixReachable = false;
  const std::string b = std::string(kBase) + ".";
  EXPECT_EQ(get(b + "5.0"), "none");
  EXPECT_EQ(next(b + "4.0"), "{VariableTypeGauge32 " + b + "6.0 1799999500}");
  EXPECT_EQ(get(b + "1.0"), "{VariableTypeInteger " + b + "1.0 2}");
}

}  // namespace
}  // namespace relvane
