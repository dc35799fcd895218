#include "relvane/serve/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "platform/log.h"

namespace relvane {
namespace {

using agentx::MustParseOID;
using agentx::OID;

ValueHandler constant(Value v) {
  return [v](const std::string&) { return v; };
}

// Captures log lines for the duration of a test.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    platform::setLogSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~LogCapture() { platform::setLogSink(nullptr); }
};

std::string answerText(const RegistryAnswer& a) {
  if (a.failure) return "failed: " + a.failure->text();
  if (!a.oid) return "absent";
  std::string v = a.value.isInteger() ? std::to_string(a.value.asInteger())
                  : a.value.isText()  ? "\"" + a.value.asText() + "\""
                                      : "noSuchObject";
  return a.oid->String() + "=" + v;
}

TEST(AgentXHandler, EmptyRegistry) {
  AgentXHandler h;
  h.sort();
  EXPECT_EQ(answerText(h.Get(MustParseOID("1.2"), 1, 1)), "absent");
  EXPECT_EQ(answerText(h.GetNext(MustParseOID("1.2"), true, OID(), 1, 1)), "absent");
}

TEST(AgentXHandler, GetNextRanges) {
  AgentXHandler h;
  h.Register("1.2.3", constant(Value::integer(3)));
  h.Register("1.2.1", constant(Value::integer(1)));
  h.Register("1.2.2", constant(Value::integer(2)));
  h.Register("1.2", constant(Value::text("top")));
  h.sort();
  struct Case {
    const char* from;
    bool include;
    const char* to;
    const char* want;
  };
  const Case cases[] = {
      {"1.2.1", true, "1.3", "1.2.1=1"},
      {"1.2.1", false, "1.3", "1.2.2=2"},
      {"1.2.1", false, "1.2.2", "absent"},  // the end is exclusive
      {"1.2", false, "1.3", "1.2.1=1"},
      {"1.2", true, "1.3", "1.2=\"top\""},
      {"1.2.3", false, "", "absent"},
      {"1.1", false, "", "1.2=\"top\""},  // null end: no upper bound
      {"1.2.2.9", false, "1.3", "1.2.3=3"},
  };
  for (const auto& c : cases) {
    OID to = *c.to ? MustParseOID(c.to) : OID();
    EXPECT_EQ(answerText(h.GetNext(MustParseOID(c.from), c.include, to, 1, 1)), c.want)
        << c.from << " include=" << c.include << " to=" << c.to;
  }
}

TEST(AgentXHandler, AnswerKinds) {
  LogCapture log;
  AgentXHandler h;
  h.Register("1.1", constant(Value::none()));
  h.Register("1.2", constant(Value::error(Error("zabbix down"))));
  h.Register("1.3", constant(Value::error(Error("bad number", ErrorKind::kConversion))));
  h.Register("1.4", constant(Value::other()));
  h.Register("1.5", constant(Value::integer(5)));
  h.Register("1.6", constant(Value::error(Error("timed out", ErrorKind::kTimeout))));
  h.sort();

  EXPECT_EQ(answerText(h.Get(MustParseOID("1.1"), 1, 1)), "1.1=noSuchObject");
  // A value that could not be read is a failure, never an absent object.
  EXPECT_EQ(answerText(h.Get(MustParseOID("1.2"), 1, 1)), "failed: zabbix down");
  EXPECT_EQ(answerText(h.Get(MustParseOID("1.6"), 1, 1)), "failed: timed out");
  EXPECT_EQ(answerText(h.Get(MustParseOID("1.3"), 1, 1)), "absent");
  EXPECT_EQ(answerText(h.Get(MustParseOID("1.4"), 1, 1)), "absent");
  EXPECT_EQ(answerText(h.Get(MustParseOID("1.9"), 1, 1)), "absent");
  // Failures are logged by the session that answers them; a conversion
  // failure is not logged at all.
  EXPECT_TRUE(log.lines.empty());

  // A GetNext answers a match whose handler had nothing, ends with the
  // failure of one that failed, and steps over one that does not convert.
  EXPECT_EQ(answerText(h.GetNext(MustParseOID("1"), false, OID(), 1, 1)), "1.1=noSuchObject");
  EXPECT_EQ(answerText(h.GetNext(MustParseOID("1.1"), false, OID(), 1, 1)), "failed: zabbix down");
  EXPECT_EQ(answerText(h.GetNext(MustParseOID("1.2"), false, OID(), 1, 1)), "1.5=5");
  EXPECT_EQ(answerText(h.GetNext(MustParseOID("1.5"), false, OID(), 1, 1)), "failed: timed out");
}

TEST(AgentXHandler, SessionViewOfAFailure) {
  AgentXHandler h;
  h.Register("1.1", constant(Value::integer(1)));
  h.Register("1.2", constant(Value::error(Error("zabbix down"))));
  h.sort();
  agentx::pdu::Header header;
  agentx::Answer answer;
  ASSERT_TRUE(h.Get(MustParseOID("1.1"), header, answer));
  EXPECT_EQ(answer.Name.String(), "1.1");
  answer.clear();
  auto st = h.Get(MustParseOID("1.2"), header, answer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "zabbix down");
  EXPECT_TRUE(answer.Name.empty());
  answer.clear();
  st = h.GetNext(MustParseOID("1.1"), false, OID(), header, answer);
  ASSERT_FALSE(st);
  EXPECT_TRUE(answer.Name.empty());
}

TEST(AgentXHandler, GoneObjectsAreSteppedOver) {
  LogCapture log;
  AgentXHandler h;
  h.Register("1.1", constant(Value::integer(1)));
  h.Register("1.2", constant(Value::error(Error("trigger '7' not found", ErrorKind::kNotFound))));
  h.Register("1.3", constant(Value::error(Error("trigger '8' not found", ErrorKind::kNotFound))));
  h.Register("1.4", constant(Value::integer(4)));
  h.sort();
  EXPECT_EQ(answerText(h.GetNext(MustParseOID("1.1"), false, OID(), 1, 1)), "1.4=4");
  EXPECT_EQ(log.lines.size(), 2u);  // one line per object reached
  // ... but never beyond the range end.
  EXPECT_EQ(answerText(h.GetNext(MustParseOID("1.1"), false, MustParseOID("1.4"), 1, 1)), "absent");
  // A Get of a gone object is noSuchObject as usual.
  EXPECT_EQ(answerText(h.Get(MustParseOID("1.2"), 1, 1)), "absent");
}

TEST(AgentXHandler, CanonicalKeysAndDuplicates) {
  AgentXHandler h;
  h.Register("1.3.1.007", constant(Value::text("seven")));
  h.Register("1.3.1.10", constant(Value::text("ten")));
  h.Register("1.3.1.9", constant(Value::text("nine")));
  h.Register("1.3.2.5", constant(Value::text("first")));
  h.Register("1.3.2.5", constant(Value::text("later")));
  h.sort();
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(answerText(h.Get(MustParseOID("1.3.1.7"), 1, 1)), "1.3.1.7=\"seven\"");
  EXPECT_EQ(answerText(h.Get(MustParseOID("1.3.2.5"), 1, 1)), "1.3.2.5=\"later\"");
  std::vector<std::string> walk;
  OID at = MustParseOID("1.3");
  while (true) {
    auto a = h.GetNext(at, false, OID(), 1, 1);
    if (!a.oid) break;
    walk.push_back(answerText(a));
    at = *a.oid;
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"1.3.1.7=\"seven\"", "1.3.1.9=\"nine\"",
                                            "1.3.1.10=\"ten\"", "1.3.2.5=\"later\""}));
}

TEST(AgentXHandler, TransactionKey) {
  AgentXHandler h;
  std::string seen;
  h.Register("1.1", [&](const std::string& k) {
    seen = k;
    return Value::integer(0);
  });
  h.sort();
  h.Get(MustParseOID("1.1"), 3, 17);
  EXPECT_EQ(seen, "3.17");
  h.GetNext(MustParseOID("1"), false, OID(), 4294967295u, 0);
  EXPECT_EQ(seen, "4294967295.0");
}

TEST(OidsCompare, Order) {
  EXPECT_EQ(oidsCompare("1.2", "1.2"), 0);
  EXPECT_EQ(oidsCompare("1.2", "1.2.1"), -1);
  EXPECT_EQ(oidsCompare("1.2.1", "1.2"), 1);
  EXPECT_EQ(oidsCompare("1.3.6.1.4.1.10", "1.3.6.1.4.1.9"), 1);
  EXPECT_EQ(oidsCompare("1.9", "1.10"), -1);
  EXPECT_EQ(oidsCompare("1.007", "1.7"), 0);
  EXPECT_TRUE(oidWithin("1.2.2", "1.2.1", false, "1.3"));
  EXPECT_FALSE(oidWithin("1.2.1", "1.2.1", false, "1.3"));
  EXPECT_TRUE(oidWithin("1.2.1", "1.2.1", true, "1.3"));
  EXPECT_FALSE(oidWithin("1.3", "1.2.1", true, "1.3"));
}

TEST(OidsComparePreconditions, InvalidComponentEndsTheProcess) {
  EXPECT_EXIT(oidsCompare("1.x", "1.2"), ::testing::ExitedWithCode(1), "Invalid OID: 1.x");
  AgentXHandler h;
  EXPECT_EXIT(h.Register("1..2", constant(Value::none())), ::testing::ExitedWithCode(1),
              "Invalid OID: 1..2");
}

// The binary search must answer exactly as a scan of the sorted texts would.
TEST(AgentXHandler, AgreesWithLinearScan) {
  std::mt19937 rng(42);
  std::vector<std::string> texts;
  std::map<std::string, int> latest;  // canonical OID -> its last registration
  AgentXHandler h;
  for (int i = 0; i < 300; ++i) {
    std::string t = fmt::format("1.3.{}.{}", rng() % 5, rng() % 40);
    if (rng() % 4 == 0) t += fmt::format(".{}", rng() % 3);
    if (rng() % 16 == 0) t = fmt::format("1.{}", rng() % 5);  // shorter than most
    texts.push_back(t);
    latest[MustParseOID(t).String()] = i;
    h.Register(t, constant(Value::text(std::to_string(i))));
  }
  h.sort();
  EXPECT_EQ(h.size(), latest.size());
  std::sort(texts.begin(), texts.end(), [](auto& a, auto& b) { return oidsCompare(a, b) < 0; });
  for (int i = 0; i < 2000; ++i) {
    std::string from = fmt::format("1.3.{}.{}", rng() % 6, rng() % 45);
    // Starts shorter and longer than the registered OIDs.
    if (i % 4 == 1) from = fmt::format("1.{}", rng() % 5);
    if (i % 4 == 2) from = "1";
    if (i % 8 == 3) from += fmt::format(".{}.{}", rng() % 3, rng() % 3);
    bool registered = std::any_of(texts.begin(), texts.end(), [&](const auto& s) { return oidsCompare(s, from) == 0; });
    EXPECT_EQ(h.Get(MustParseOID(from), 1, 1).oid.has_value(), registered) << from;
    std::string to = rng() % 3 == 0 ? "" : fmt::format("1.3.{}", rng() % 7);
    bool include = rng() % 2;
    std::string want = "absent";
    for (const auto& s : texts) {
      if (oidWithin(s, from, include, to)) {
        // Of equal OIDs the latest registration answers.
        auto canon = MustParseOID(s).String();
        want = fmt::format("{}=\"{}\"", canon, latest.at(canon));
        break;
      }
    }
    auto got = h.GetNext(MustParseOID(from), include, to.empty() ? OID() : MustParseOID(to), 1, 1);
    EXPECT_EQ(answerText(got), want) << from << " " << include << " " << to;
  }
}

}  // namespace
}  // namespace relvane
