// The client and its sessions against a scripted master agent.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "agentx/client.h"
#include "agentx/debug.h"
#include "agentx/pdu/variable.h"
#include "support/agentx_table_handler.h"
#include "support/captured_log.h"
#include "support/fake_agentx_master.h"
#include "support/hex.h"

namespace relvane::agentx {
namespace {

using namespace std::chrono_literals;
using testing::AgentXTableHandler;
using testing::CapturedLog;
using testing::FakeAgentXMaster;
using testing::Hex;
using testing::ToHex;
using Bytes = std::vector<std::uint8_t>;

const OID kName = MustParseOID("1.3.6.1.4.1.99999");
const OID kSubtree = MustParseOID("1.3.6.1.4.1.99999.1");

struct Answered {
  pdu::Header header;
  std::uint16_t error = 0;
  std::uint16_t index = 0;
  std::string vars;  // pdu::Variables::String()
};

Answered decodeResponse(const FakeAgentXMaster::PDU& p) {
  Answered a;
  a.header = p.header;
  EXPECT_EQ(p.header.Type, pdu::TypeResponse);
  EXPECT_GE(p.payload.size(), 8u);
  if (p.payload.size() < 8) return a;
  a.error = pdu::loadU16(p.payload.data() + 4);
  a.index = pdu::loadU16(p.payload.data() + 6);
  pdu::Variables vars;
  auto st = vars.UnmarshalBinary(pdu::ByteView(p.payload).subspan(8));
  EXPECT_TRUE(st) << st.error().text();
  a.vars = vars.String();
  return a;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(FakeAgentXMaster::Transport transport = FakeAgentXMaster::Transport::kUnix)
      : master(transport) {}

  void SetUp() override { table->add(MustParseOID("1.3.6.1.4.1.99999.1.1"), pdu::VariableTypeInteger, 1); }

  void startClient(std::chrono::nanoseconds timeout = 5s) {
    client = std::make_unique<Client>();
    client->Net = master.net();
    client->Address = master.address();
    client->Timeout = timeout;
    client->ReconnectInterval = 50ms;
    client->NameOID = kName;
    client->Name = "test";
    client->Observer = observer;
    auto st = client->Open();
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(master.Accept());
  }

  // Opens a session that the fake master gives the id sid.
  std::shared_ptr<Session> openSession(std::uint32_t sid) {
    auto pending = std::async(std::launch::async, [this] { return client->Session(); });
    auto open = master.Read();
    EXPECT_TRUE(open);
    if (!open) return nullptr;
    EXPECT_EQ(open->header.Type, pdu::TypeOpen);
    // snmpd's answer to an Open carries a varbind; it must be ignored.
    master.Send(FakeAgentXMaster::Response(
        sid, open->header.PacketID, 0, Hex("05 00 00 00 02 00 00 00 01 00 00 00 03 00 00 00")));
    auto s = pending.get();
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }

  Status registerSubtree(Session& s, std::uint16_t answer = 0) {
    auto pending = std::async(std::launch::async, [&] { return s.Register(127, kSubtree); });
    auto reg = master.Read();
    EXPECT_TRUE(reg);
    if (reg) master.Send(FakeAgentXMaster::Response(reg->header.SessionID, reg->header.PacketID, answer));
    return pending.get();
  }

  // The usual start: client, session 5 registered, table handler installed.
  void ready() {
    startClient();
    session = openSession(5);
    ASSERT_TRUE(session);
    ASSERT_TRUE(registerSubtree(*session));
    session->SetHandler(table);
  }

  Answered ask(const Bytes& request) {
    master.Send(request);
    auto answer = master.Read();
    EXPECT_TRUE(answer) << "no answer\n" << log.dump();
    return answer ? decodeResponse(*answer) : Answered{};
  }

  CapturedLog log;
  ClientObserver* observer = nullptr;  // handed to the client when set before startClient
  FakeAgentXMaster master;
  std::unique_ptr<Client> client;
  std::shared_ptr<Session> session;
  std::shared_ptr<AgentXTableHandler> table = std::make_shared<AgentXTableHandler>();
};

TEST_F(ClientTest, OpenAndRegisterBytes) {
  startClient(15s);
  auto pending = std::async(std::launch::async, [this] { return client->Session(); });
  auto open = master.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(ToHex(concat(FakeAgentXMaster::Raw(pdu::TypeOpen, 0, 0, 0, {}), open->payload)).substr(0, 47),
            "01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(open->header.PacketID, 0u);
  EXPECT_EQ(ToHex(open->payload),
            "0f 00 00 00 07 00 00 00 01 00 00 00 03 00 00 00 06 00 00 00 01 00 00 00 04 00 00 00 "
            "01 00 00 00 9f 86 01 00 04 00 00 00 74 65 73 74");
  master.Send(FakeAgentXMaster::Response(5, 0));
  auto s = pending.get();
  ASSERT_TRUE(s) << s.error().text();
  session = *s;
  EXPECT_EQ(session->ID(), 5u);

  auto registered = std::async(std::launch::async, [&] { return session->Register(127, kSubtree); });
  auto reg = master.Read();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->header.Type, pdu::TypeRegister);
  EXPECT_EQ(reg->header.SessionID, 5u);
  EXPECT_EQ(reg->header.PacketID, 1u);
  EXPECT_EQ(reg->header.Flags, pdu::FlagNone);
  EXPECT_EQ(ToHex(reg->payload),
            "0f 7f 00 00 08 00 00 00 01 00 00 00 03 00 00 00 06 00 00 00 01 00 00 00 04 00 00 00 "
            "01 00 00 00 9f 86 01 00 01 00 00 00");
  master.Send(FakeAgentXMaster::Response(5, 1));
  ASSERT_TRUE(registered.get());

  auto again = session->Register(127, kSubtree);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "session 5 is already registered");

  // Nothing was sent for the refused call: the next request carries id 2.
  auto second = std::async(std::launch::async, [this] { return client->Session(); });
  auto open2 = master.Read();
  ASSERT_TRUE(open2);
  EXPECT_EQ(open2->header.PacketID, 2u);
  master.Send(FakeAgentXMaster::Response(6, 2, pdu::ErrorOpenFailed));
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ErrorOpenFailed");
}

TEST_F(ClientTest, RefusedRegisterMayBeRetried) {
  startClient();
  session = openSession(5);
  ASSERT_TRUE(session);
  auto refused = registerSubtree(*session, pdu::ErrorDuplicateRegistration);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ErrorDuplicateRegistration");
  EXPECT_EQ(refused.error().text(), "failed to register 1.3.6.1.4.1.99999.1: ErrorDuplicateRegistration");
  EXPECT_TRUE(registerSubtree(*session));
}

TEST_F(ClientTest, AnswersGetAndGetNext) {
  ready();
  table->add(MustParseOID("1.3.6.1.4.1.99999.1.2"), pdu::VariableTypeOctetString, std::string("two"));
  table->add(MustParseOID("1.3.6.1.4.1.99999.1.3"), pdu::VariableTypeGauge32, std::uint32_t{3});
  table->add(MustParseOID("1.3.6.1.4.1.99999.1.9"), pdu::VariableTypeInteger, 9);
  table->failing.insert(MustParseOID("1.3.6.1.4.1.99999.1.9"));
  const std::string b = "1.3.6.1.4.1.99999.1.";
  const std::string end = "1.3.6.1.4.1.99999.2";
  using R = FakeAgentXMaster::Range;
  struct Case {
    const char* name;
    pdu::Type type;
    std::vector<R> ranges;
    std::uint16_t error;
    std::string vars;
  };
  const Case cases[] = {
      {"get of three objects answers all three, in order", pdu::TypeGet,
       {{b + "2", ""}, {b + "7", ""}, {b + "1", ""}}, 0,
       "[{VariableTypeOctetString " + b + "2 two} {VariableTypeNoSuchObject " + b +
           "7 <nil>} {VariableTypeInteger " + b + "1 1}]"},
      {"get of an absent object", pdu::TypeGet, {{b + "4", ""}}, 0,
       "[{VariableTypeNoSuchObject " + b + "4 <nil>}]"},
      {"getnext of three ranges", pdu::TypeGetNext,
       {{b + "1", end}, {b + "2", end}, {b + "9", end}}, 0,
       "[{VariableTypeOctetString " + b + "2 two} {VariableTypeGauge32 " + b +
           "3 3} {VariableTypeEndOfMIBView " + b + "9 <nil>}]"},
      {"getnext inclusive start", pdu::TypeGetNext, {{b + "2", end, true}}, 0,
       "[{VariableTypeOctetString " + b + "2 two}]"},
      {"getnext stops at the range end", pdu::TypeGetNext, {{b + "1", b + "2"}}, 0,
       "[{VariableTypeEndOfMIBView " + b + "1 <nil>}]"},
      {"handler error marks the whole response", pdu::TypeGet, {{b + "9", ""}, {b + "1", ""}}, 268,
       "[{VariableTypeNoSuchObject " + b + "9 <nil>} {VariableTypeInteger " + b + "1 1}]"},
      {"handler error in getnext keeps its varbind", pdu::TypeGetNext, {{b + "3", end}, {b + "1", end}},
       268, "[{VariableTypeInteger " + b + "9 9} {VariableTypeOctetString " + b + "2 two}]"},
  };
  std::uint32_t packet = 40;
  for (const auto& c : cases) {
    auto a = ask(FakeAgentXMaster::Request(c.type, 5, 17, packet, c.ranges));
    EXPECT_EQ(a.header.SessionID, 5u) << c.name;
    EXPECT_EQ(a.header.TransactionID, 17u) << c.name;
    EXPECT_EQ(a.header.PacketID, packet) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    EXPECT_EQ(a.vars, c.vars) << c.name;
    ++packet;
  }
  // Both failing requests come before any request answered without an
  // error: one episode, logged once.
  EXPECT_EQ(log.count("error while handling packet: cannot read " + b + "9"), 1u) << log.dump();

  // The index names the first varbind that failed (1-based).
  auto failed = ask(FakeAgentXMaster::Request(pdu::TypeGet, 5, 17, packet++, {{b + "1", ""}, {b + "9", ""}}));
  EXPECT_EQ(failed.error, pdu::ErrorProcessing);
  EXPECT_EQ(failed.index, 2u);
}

// Before a handler is installed nothing is known of the subtree: every
// request is an error to the master agent, never a value or the end of the
// subtree, and the warning is written once, not per request.
TEST_F(ClientTest, WithoutHandlerEveryRequestIsAnError) {
  startClient();
  session = openSession(5);
  ASSERT_TRUE(session);
  ASSERT_TRUE(registerSubtree(*session));
  auto get = ask(FakeAgentXMaster::Request(pdu::TypeGet, 5, 1, 1, {{kSubtree.String() + ".1", ""}}));
  EXPECT_EQ(get.error, pdu::ErrorProcessing);
  EXPECT_EQ(get.index, 1u);
  EXPECT_EQ(get.vars, "[{VariableTypeNoSuchObject 1.3.6.1.4.1.99999.1.1 <nil>}]");
  auto next = ask(FakeAgentXMaster::Request(pdu::TypeGetNext, 5, 2, 2, {{kSubtree.String(), ""}}));
  EXPECT_EQ(next.error, pdu::ErrorProcessing);
  EXPECT_EQ(next.vars, "[{VariableTypeEndOfMIBView 1.3.6.1.4.1.99999.1 <nil>}]");
  EXPECT_EQ(log.count("warning: no handler for session 5 specified"), 1u) << log.dump();

  // A handler answers; taken away again, the warning comes back once.
  table->add(MustParseOID("1.3.6.1.4.1.99999.1.1"), pdu::VariableTypeInteger, 1);
  session->SetHandler(table);
  auto served = ask(FakeAgentXMaster::Request(pdu::TypeGet, 5, 3, 3, {{kSubtree.String() + ".1", ""}}));
  EXPECT_EQ(served.error, 0);
  session->SetHandler(nullptr);
  for (std::uint32_t p = 4; p < 6; ++p)
    EXPECT_EQ(ask(FakeAgentXMaster::Request(pdu::TypeGet, 5, p, p, {{kSubtree.String() + ".1", ""}})).error,
              pdu::ErrorProcessing);
  EXPECT_EQ(log.count("warning: no handler for session 5 specified"), 2u) << log.dump();
}

TEST_F(ClientTest, StreamFraming) {
  ready();
  const std::string oid = kSubtree.String() + ".1";
  auto get = [&](std::uint32_t packet) { return FakeAgentXMaster::Request(pdu::TypeGet, 5, 0, packet, {{oid, ""}}); };

  // Two PDUs in one write: both answered, in order.
  master.Send(concat(get(100), get(101)));
  for (std::uint32_t want : {100u, 101u}) {
    auto a = master.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.PacketID, want);
  }

  // A type no master agent sends is skipped with its payload; the Get
  // behind it is answered.
  master.Send(concat(FakeAgentXMaster::Request(pdu::TypeAddAgentCaps, 5, 0, 102, {{oid, ""}}), get(103)));
  auto a = master.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header.PacketID, 103u);
  EXPECT_EQ(log.count("unhandled packet of type TypeAddAgentCaps"), 1u);

  // A Get whose payload does not decode gets parseError; the stream stays in step.
  master.Send(concat(FakeAgentXMaster::Raw(pdu::TypeGet, 5, 3, 104, Hex("02 00 00 00 01 00 00 00")), get(105)));
  auto bad = ask({});
  EXPECT_EQ(bad.header.PacketID, 104u);
  EXPECT_EQ(bad.header.TransactionID, 3u);
  EXPECT_EQ(bad.error, pdu::ErrorParse);
  auto next = master.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header.PacketID, 105u);

  // A PDU for an unknown session is logged and not answered.
  master.Send(concat(FakeAgentXMaster::Request(pdu::TypeGet, 77, 0, 106, {{oid, ""}}), get(107)));
  auto after = master.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header.PacketID, 107u);
  EXPECT_EQ(log.count("got without session: [HEAD {1 TypeGet (FlagNone) 77 0 106 44} BODY {[(" + oid + ", )]}]"), 1u)
      << log.dump();

  // A Response nobody waits for is dropped: never a Response to a Response.
  master.Send(concat(FakeAgentXMaster::Response(5, 999), get(108)));
  auto behind = master.Read();
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->header.PacketID, 108u);
  EXPECT_EQ(log.count("dropped a response that answers no request: [HEAD {1 TypeResponse (FlagNone) 5 0 999 8} BODY "
                      "{0s ErrorNone 0 []}]"),
            1u)
      << log.dump();
}

// Every object is read-only: an SNMP SET ends at its TestSet, at once, and
// the master agent's other set PDUs are answered as RFC 2741 wants, so it
// never waits for its timeout and never drops the session.
TEST_F(ClientTest, SetPDUsAreAnsweredAtOnce) {
  ready();
  auto varbinds = [](int n) {
    pdu::Variables vars;
    for (int i = 1; i <= n; ++i)
      vars.Add(MustParseOID("1.3.6.1.4.1.99999.1." + std::to_string(i)), pdu::VariableTypeInteger, std::int32_t{i});
    Bytes out;
    EXPECT_TRUE(vars.AppendBinary(out));
    return out;
  };
  struct Case {
    const char* name;
    pdu::Type type;
    Bytes payload;
    std::uint16_t error;
    std::uint16_t index;
  };
  const Case cases[] = {
      {"testset of one object: notWritable at 1", pdu::TypeTestSet, varbinds(1), pdu::ErrorNotWritable, 1},
      {"testset of three objects: the first is named", pdu::TypeTestSet, varbinds(3), pdu::ErrorNotWritable, 1},
      {"testset of nothing", pdu::TypeTestSet, {}, 0, 0},
      {"testset that does not decode", pdu::TypeTestSet, Hex("02 00 00 00 05 00"), pdu::ErrorParse, 0},
      {"commitset: nothing to commit", pdu::TypeCommitSet, {}, 0, 0},
      {"undoset: no commit to undo", pdu::TypeUndoSet, {}, pdu::ErrorUndoFailed, 0},
  };
  std::uint32_t packet = 200;
  for (const auto& c : cases) {
    auto a = ask(FakeAgentXMaster::Raw(c.type, 5, 33, packet, c.payload));
    EXPECT_EQ(a.header.PacketID, packet) << c.name;
    EXPECT_EQ(a.header.TransactionID, 33u) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    EXPECT_EQ(a.index, c.index) << c.name;
    EXPECT_EQ(a.vars, "[]") << c.name;
    ++packet;
  }
  // A CleanupSet gets no answer: the next one read is the Get's behind it.
  master.Send(concat(FakeAgentXMaster::Raw(pdu::TypeCleanupSet, 5, 33, 300, {}),
                     FakeAgentXMaster::Request(pdu::TypeGet, 5, 34, 301, {{kSubtree.String() + ".1", ""}})));
  auto next = master.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header.PacketID, 301u);
  EXPECT_FALSE(master.Read(200ms));
  EXPECT_EQ(log.count("refused an SNMP SET on session 5: the objects are read-only (answered notWritable)"), 1u)
      << log.dump();
  EXPECT_EQ(log.count("unhandled packet"), 0u) << log.dump();
}

// RFC 2741 7.2.3.2: the non-repeaters once, then rows of the repeaters,
// each going on from what it found in the row before.
TEST_F(ClientTest, GetBulk) {
  ready();
  const std::string b = "1.3.6.1.4.1.99999.1.";
  table->add(MustParseOID(b + "2"), pdu::VariableTypeInteger, 2);
  table->add(MustParseOID(b + "3"), pdu::VariableTypeInteger, 3);
  auto bulk = [](std::uint16_t nonRepeaters, std::uint16_t maxRepetitions,
                 const std::vector<FakeAgentXMaster::Range>& ranges) {
    Bytes payload;
    pdu::putU16(payload, nonRepeaters);
    pdu::putU16(payload, maxRepetitions);
    auto req = FakeAgentXMaster::Request(pdu::TypeGetBulk, 5, 9, 0, ranges);
    payload.insert(payload.end(), req.begin() + pdu::Header::kSize, req.end());
    return payload;
  };
  auto v = [&](int i) { return "{VariableTypeInteger " + b + std::to_string(i) + " " + std::to_string(i) + "}"; };
  auto end = [&](int i) { return "{VariableTypeEndOfMIBView " + b + std::to_string(i) + " <nil>}"; };
  struct Case {
    const char* name;
    Bytes payload;
    std::string vars;
  };
  const Case cases[] = {
      {"one non-repeater, one repeater for three rows", bulk(1, 3, {{b + "1", ""}, {kSubtree.String(), ""}}),
       "[" + v(2) + " " + v(1) + " " + v(2) + " " + v(3) + "]"},
      {"two repeaters: one ends, stays at its end, and the rows stop once both have",
       bulk(0, 5, {{b + "2", ""}, {b + "1", ""}}),
       "[" + v(3) + " " + v(2) + " " + end(3) + " " + v(3) + " " + end(3) + " " + end(3) + "]"},
      {"no repetitions: the non-repeaters only", bulk(1, 0, {{b + "1", ""}, {b + "2", ""}}), "[" + v(2) + "]"},
      {"more non-repeaters than ranges", bulk(7, 4, {{b + "1", ""}, {b + "2", ""}}), "[" + v(2) + " " + v(3) + "]"},
      {"inclusive start, then exclusive", bulk(0, 2, {{b + "2", "", true}}), "[" + v(2) + " " + v(3) + "]"},
      {"the range end bounds every row", bulk(0, 9, {{b + "1", b + "3"}}), "[" + v(2) + " " + end(2) + "]"},
      {"no ranges", bulk(0, 9, {}), "[]"},
  };
  std::uint32_t packet = 400;
  for (const auto& c : cases) {
    auto a = ask(FakeAgentXMaster::Raw(pdu::TypeGetBulk, 5, 9, packet, c.payload));
    EXPECT_EQ(a.header.PacketID, packet) << c.name;
    EXPECT_EQ(a.error, 0) << c.name;
    EXPECT_EQ(a.vars, c.vars) << c.name;
    ++packet;
  }
  // A handler error names its varbind; the rest is still answered.
  table->failing.insert(MustParseOID(b + "3"));
  auto failed = ask(FakeAgentXMaster::Raw(pdu::TypeGetBulk, 5, 9, packet++, bulk(1, 2, {{b + "1", ""}, {b + "1", ""}})));
  EXPECT_EQ(failed.error, pdu::ErrorProcessing);
  EXPECT_EQ(failed.index, 3u);
  EXPECT_EQ(failed.vars, "[" + v(2) + " " + v(2) + " " + v(3) + "]");
  table->failing.clear();

  // However many repetitions are asked for, the answer is bounded.
  for (int i = 10; i < 2010; ++i) table->add(MustParseOID(b + std::to_string(i)), pdu::VariableTypeInteger, i);
  master.Send(FakeAgentXMaster::Raw(pdu::TypeGetBulk, 5, 9, packet, bulk(0, 65535, {{b + "1", ""}})));
  auto big = master.Read();
  ASSERT_TRUE(big);
  auto answered = decodeResponse(*big);
  EXPECT_EQ(answered.error, 0);
  EXPECT_EQ(std::count(answered.vars.begin(), answered.vars.end(), '{'), Session::kMaxBulkVarbinds);
  // Before a handler: processingError, as for Get and GetNext.
  session->SetHandler(nullptr);
  auto none = ask(FakeAgentXMaster::Raw(pdu::TypeGetBulk, 5, 9, ++packet, bulk(0, 2, {{b + "1", ""}})));
  EXPECT_EQ(none.error, pdu::ErrorProcessing);
}

// A varbind is named by a 16-bit index: a request of more ranges than
// that can name is refused as a parse error, never answered with an index
// that wrapped.
TEST_F(ClientTest, MoreSearchRangesThanAnIndexCanName) {
  ready();
  auto nullRanges = [](std::size_t n) { return Bytes(n * 8, 0); };  // each two empty identifiers
  struct Case {
    pdu::Type type;
    std::size_t ranges;
    std::uint16_t error;
  };
  const Case cases[] = {
      {pdu::TypeGet, 65535, 0},
      {pdu::TypeGet, 65536, pdu::ErrorParse},
      {pdu::TypeGetNext, 65535, 0},
      {pdu::TypeGetNext, 70000, pdu::ErrorParse},
  };
  std::uint32_t packet = 500;
  for (const auto& c : cases) {
    master.Send(FakeAgentXMaster::Raw(c.type, 5, 1, packet, nullRanges(c.ranges)));
    auto answer = master.Read();
    ASSERT_TRUE(answer) << c.ranges;
    auto a = decodeResponse(*answer);
    EXPECT_EQ(a.header.PacketID, packet) << c.ranges;
    EXPECT_EQ(a.error, c.error) << c.ranges;
    EXPECT_EQ(std::count(a.vars.begin(), a.vars.end(), '{'), c.error == 0 ? static_cast<long>(c.ranges) : 0)
        << c.ranges;
    ++packet;
  }
}

TEST_F(ClientTest, GetWithPendingPacketIDGoesToSession) {
  ready();
  pdu::Variables vars;
  vars.Add(MustParseOID("1.3.6.1.2.1.1.3.0"), pdu::VariableTypeTimeTicks, std::chrono::nanoseconds(1s));
  auto notified = std::async(std::launch::async, [&] { return session->Notify(vars); });
  auto notify = master.Read();
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->header.Type, pdu::TypeNotify);
  EXPECT_EQ(notify->header.PacketID, 2u);
  auto a = ask(FakeAgentXMaster::Request(pdu::TypeGet, 5, 0, notify->header.PacketID, {{kSubtree.String() + ".1", ""}}));
  EXPECT_EQ(a.vars, "[{VariableTypeInteger 1.3.6.1.4.1.99999.1.1 1}]");
  master.Send(FakeAgentXMaster::Response(5, notify->header.PacketID));
  auto st = notified.get();
  EXPECT_TRUE(st) << st.error().text();
}

TEST_F(ClientTest, NotifyRefusedAndTimedOut) {
  startClient(1s);
  session = openSession(5);
  ASSERT_TRUE(session);
  pdu::Variables vars;
  auto refused = std::async(std::launch::async, [&] { return session->Notify(vars); });
  auto notify = master.Read();
  ASSERT_TRUE(notify);
  master.Send(FakeAgentXMaster::Response(5, notify->header.PacketID, pdu::ErrorRequestDenied));
  auto st = refused.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to send notification: ErrorRequestDenied");

  // No answer at all: the caller gets a timeout, not a hang.
  auto silent = session->Notify(vars);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(silent.error().text(), "failed to send notification: no response to TypeNotify within 1s");

  // A late answer to the request that gave up is dropped quietly.
  auto late = master.Read();
  ASSERT_TRUE(late);
  master.Send(FakeAgentXMaster::Response(5, late->header.PacketID));
  auto next = std::async(std::launch::async, [&] { return session->Notify(vars); });
  auto n = master.Read();
  ASSERT_TRUE(n);
  master.Send(FakeAgentXMaster::Response(5, n->header.PacketID));
  EXPECT_TRUE(next.get());
  EXPECT_EQ(log.count("cannot handle unrequested packet"), 0u) << log.dump();
}

TEST_F(ClientTest, ReconnectReopensUnderNewID) {
  ready();
  master.CloseConnection();
  master.StopListening();
  ASSERT_TRUE(log.waitFor("lost connection - try to re-connect [test] ...")) << log.dump();
  ASSERT_TRUE(log.waitFor("try to reconnect [test]: dial unix " + master.address() + ": connect: ", 1)) << log.dump();

  master.Listen();
  ASSERT_TRUE(master.Accept());
  auto open = master.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->header.Type, pdu::TypeOpen);
  EXPECT_EQ(open->header.SessionID, 5u);
  master.Send(FakeAgentXMaster::Response(9, open->header.PacketID));
  auto reg = master.Read();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->header.Type, pdu::TypeRegister);
  EXPECT_EQ(reg->header.SessionID, 9u);
  EXPECT_GT(reg->header.PacketID, open->header.PacketID);
  master.Send(FakeAgentXMaster::Response(9, reg->header.PacketID));
  ASSERT_TRUE(log.waitFor("successful re-connected [test, sid: 9]")) << log.dump();
  EXPECT_EQ(session->ID(), 9u);
  EXPECT_EQ(log.count("lost connection"), 1u);

  const std::string oid = kSubtree.String() + ".1";
  master.Send(FakeAgentXMaster::Request(pdu::TypeGet, 5, 0, 200, {{oid, ""}}));
  auto a = ask(FakeAgentXMaster::Request(pdu::TypeGet, 9, 0, 201, {{oid, ""}}));
  EXPECT_EQ(a.header.PacketID, 201u);
  EXPECT_EQ(a.header.SessionID, 9u);
  EXPECT_EQ(log.count("got without session: [HEAD {1 TypeGet (FlagNone) 5 0 200"), 1u) << log.dump();
}

// The window of a reconnect: a Notify asked for while the connection is
// down, or while the reopen's Open is unanswered, leaves only under the id
// that Open gives, after it; never under the old id, which the master agent
// would refuse with notOpen.
TEST_F(ClientTest, NotifyDuringReopenWaitsForTheNewID) {
  ready();
  pdu::Variables vars;
  vars.Add(MustParseOID("1.3.6.1.4.1.99999.1.1.0"), pdu::VariableTypeInteger, 1);
  master.CloseConnection();
  master.StopListening();
  ASSERT_TRUE(log.waitFor("lost connection - try to re-connect [test] ...")) << log.dump();
  ASSERT_TRUE(log.waitFor("try to reconnect [test]: ")) << log.dump();
  auto whileDown = std::async(std::launch::async, [&] { return session->Notify(vars); });

  master.Listen();
  ASSERT_TRUE(master.Accept());
  auto open = master.Read();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->header.Type, pdu::TypeOpen);
  auto whileOpening = std::async(std::launch::async, [&] { return session->Notify(vars); });
  // Nothing leaves while the Open is unanswered.
  EXPECT_FALSE(master.Read(300ms));
  master.Send(FakeAgentXMaster::Response(9, open->header.PacketID));
  // The Register and both notifications, in whatever order, all under 9.
  std::map<pdu::Type, int> seen;
  for (int i = 0; i < 3; ++i) {
    auto p = master.Read();
    ASSERT_TRUE(p) << log.dump();
    EXPECT_EQ(p->header.SessionID, 9u) << pdu::String(p->header.Type);
    ++seen[p->header.Type];
    master.Send(FakeAgentXMaster::Response(9, p->header.PacketID));
  }
  EXPECT_EQ(seen, (std::map<pdu::Type, int>{{pdu::TypeRegister, 1}, {pdu::TypeNotify, 2}}));
  auto st = whileDown.get();
  EXPECT_TRUE(st) << st.error().text();
  st = whileOpening.get();
  EXPECT_TRUE(st) << st.error().text();
  ASSERT_TRUE(log.waitFor("successful re-connected [test, sid: 9]")) << log.dump();
}

// The wait for the reopen is bounded by the session timeout; a notOpen
// answer is retried once under the id standing then, and fails after that.
TEST_F(ClientTest, NotifyWaitIsBoundedAndNotOpenIsRetriedOnce) {
  startClient(1s);
  session = openSession(5);
  ASSERT_TRUE(session);
  pdu::Variables vars;
  // notOpen means the master agent no longer knows the session: it is
  // opened again (the master gives the next id) and the Notify sent once
  // more under the new id.
  struct Case {
    std::vector<std::uint16_t> answers;
    std::vector<std::uint32_t> sentAs;  // the session id of each Notify
    std::string error;                  // empty: delivered
  };
  const std::vector<Case> cases = {
      {{pdu::ErrorNotOpen, 0}, {5, 6}, ""},
      {{pdu::ErrorNotOpen, pdu::ErrorNotOpen}, {6, 7}, "failed to send notification: ErrorNotOpen"},
      {{pdu::ErrorRequestDenied}, {8}, "failed to send notification: ErrorRequestDenied"},
  };
  std::uint32_t nextID = 6;
  // Reads the next Notify, answering the Opens before it.
  auto nextNotify = [&]() -> std::optional<FakeAgentXMaster::PDU> {
    while (true) {
      auto n = master.Read();
      if (!n || n->header.Type != pdu::TypeOpen) return n;
      master.Send(FakeAgentXMaster::Response(nextID++, n->header.PacketID));
    }
  };
  for (const auto& c : cases) {
    auto sent = std::async(std::launch::async, [&] { return session->Notify(vars); });
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      auto n = nextNotify();
      ASSERT_TRUE(n);
      EXPECT_EQ(n->header.Type, pdu::TypeNotify);
      EXPECT_EQ(n->header.SessionID, c.sentAs[i]);
      master.Send(FakeAgentXMaster::Response(n->header.SessionID, n->header.PacketID, c.answers[i]));
    }
    auto st = sent.get();
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    if (c.answers.back() == pdu::ErrorNotOpen) {
      // The session is opened again all the same.
      auto open = master.Read();
      ASSERT_TRUE(open);
      EXPECT_EQ(open->header.Type, pdu::TypeOpen);
      master.Send(FakeAgentXMaster::Response(nextID++, open->header.PacketID));
      ASSERT_TRUE(log.waitFor("session reopened [test, sid: " + std::to_string(nextID - 1) + "]")) << log.dump();
    }
  }
  EXPECT_EQ(log.count("session closed by the master agent [test, sid: 5]: answered notOpen; opening it again"), 1u)
      << log.dump();
  EXPECT_FALSE(master.Read(200ms)) << "no third try";

  // The master agent gone for good: the Notify gives up after the timeout.
  master.CloseConnection();
  master.StopListening();
  ASSERT_TRUE(log.waitFor("lost connection - try to re-connect [test] ...")) << log.dump();
  // Once the client tries to reconnect, the old connection is retired (a
  // Notify racing the loss itself fails on the dead socket instead).
  ASSERT_TRUE(log.waitFor("try to reconnect [test]: ")) << log.dump();
  const auto start = std::chrono::steady_clock::now();
  auto st = session->Notify(vars);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kUnavailable);  // never written: not delivered
  EXPECT_EQ(st.error().text(), "failed to send notification: no session open on the master agent within 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A caller that must answer sooner bounds the wait for a session.
  struct Bound {
    std::chrono::milliseconds openBy;
    const char* error;
  };
  for (const Bound& c : {Bound{200ms, "failed to send notification: no session open on the master agent within 0.2s"},
                         Bound{-50ms, "failed to send notification: no session open on the master agent within 0s"}}) {
    const auto began = std::chrono::steady_clock::now();
    auto bounded = session->Notify(vars, began + c.openBy);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().kind(), ErrorKind::kUnavailable);
    EXPECT_EQ(bounded.error().text(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms) << "before the 1 s session timeout";
  }
}

// While the master agent stays away the reconnect logs its first failure,
// then a sum of the repeats per ReconnectLogEvery, and one when it is back;
// not a line per attempt.
TEST_F(ClientTest, RepeatedReconnectFailuresAreSummed) {
  startClient();
  client->ReconnectLogEvery = 300ms;
  session = openSession(5);
  ASSERT_TRUE(session);
  master.CloseConnection();
  master.StopListening();
  const std::string first = "try to reconnect [test]: dial unix " + master.address() + ": connect: ";
  ASSERT_TRUE(log.waitFor(first)) << log.dump();
  const std::string summed = "try to reconnect [test]: ";
  // Two sums at least, 300 ms apart, over about a dozen attempts each.
  ASSERT_TRUE(log.waitFor(" more attempts failed, the last: dial unix " + master.address(), 2)) << log.dump();
  master.Listen();
  ASSERT_TRUE(master.Accept());
  auto open = master.Read();
  ASSERT_TRUE(open);
  master.Send(FakeAgentXMaster::Response(6, open->header.PacketID));
  ASSERT_TRUE(log.waitFor("successful re-connected [test, sid: 6]")) << log.dump();
  // Every line after the first is a sum; together they count the attempts.
  std::size_t lines = 0, attempts = 0;
  for (const auto& text : log.texts()) {
    if (!text.starts_with(summed)) continue;
    ++lines;
    if (text.starts_with(first)) {
      ++attempts;
      continue;
    }
    auto n = text.substr(summed.size());
    attempts += std::stoul(n.substr(0, n.find(' ')));
  }
  EXPECT_GE(attempts, lines + 2) << log.dump();
  EXPECT_EQ(log.count(first), 1u) << log.dump();
}

TEST_F(ClientTest, GarbageOrTruncatedStreamReconnects) {
  ready();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"payload length beyond any PDU", Hex("01 05 00 00 05 00 00 00 00 00 00 00 00 00 00 00 ff ff ff ff")},
      {"truncated PDU then end of stream", Hex("01 05 00 00 05 00 00 00 00 00 00 00 00 00 00 00 10 00 00 00 01 00")},
      {"truncated header then end of stream", Hex("01 05 00")},
  };
  std::uint32_t sid = 20;
  for (const auto& c : cases) {
    master.Send(c.bytes);
    master.CloseConnection();
    ASSERT_TRUE(master.Accept()) << c.name;
    auto open = master.Read();
    ASSERT_TRUE(open) << c.name;
    master.Send(FakeAgentXMaster::Response(sid, open->header.PacketID));
    auto reg = master.Read();
    ASSERT_TRUE(reg) << c.name;
    master.Send(FakeAgentXMaster::Response(sid, reg->header.PacketID));
    ASSERT_TRUE(log.waitFor("successful re-connected [test, sid: " + std::to_string(sid) + "]")) << c.name << log.dump();
    auto a = ask(FakeAgentXMaster::Request(pdu::TypeGet, sid, 0, 7, {{kSubtree.String() + ".1", ""}}));
    EXPECT_EQ(a.vars, "[{VariableTypeInteger 1.3.6.1.4.1.99999.1.1 1}]") << c.name;
    ++sid;
  }
  EXPECT_EQ(log.count("failed to read from master agent [test]: payload length 4294967295 of a TypeGet exceeds"), 1u)
      << log.dump();
}

TEST_F(ClientTest, Tracing) {
  SetTracing(true);
  ready();
  SetTracing(false);
  EXPECT_EQ(log.count("Transmitted [s:0,t:0,p:0,TypeOpen]"), 1u) << log.dump();
  EXPECT_EQ(log.count("Received [s:5,t:0,p:0,TypeResponse]"), 1u) << log.dump();
  EXPECT_EQ(log.count("Transmitted [s:5,t:0,p:1,TypeRegister]"), 1u) << log.dump();
  ask(FakeAgentXMaster::Request(pdu::TypeGet, 5, 3, 4, {{kSubtree.String() + ".1", ""}}));
  EXPECT_EQ(log.count("Received [s:5,t:3,p:4,TypeGet]"), 0u);

  EXPECT_TRUE(TracingFromEnv("1"));
  for (const char* off : {"true", "2", "", " 1", "01"}) EXPECT_FALSE(TracingFromEnv(off)) << off;
  EXPECT_FALSE(TracingFromEnv(nullptr));
}

// A handler that holds Get and GetNext of one OID until released, like a
// value handler waiting on a slow back end; everything else comes from the
// table at once.
class GatedHandler : public Handler {
 public:
  GatedHandler(std::shared_ptr<AgentXTableHandler> table, OID gated) : table_(std::move(table)), gated_(std::move(gated)) {}

  Status Get(const OID& requested, const pdu::Header& header, Answer& answer) override {
    if (requested == gated_) hold();
    return table_->Get(requested, header, answer);
  }
  Status GetNext(const OID& from, bool include, const OID& to, const pdu::Header& header, Answer& answer) override {
    return table_->GetNext(from, include, to, header, answer);
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return held_ >= n; });
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [&] { return released_; });
  }
  std::shared_ptr<AgentXTableHandler> table_;
  OID gated_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// Counts answers and drops, as /metrics does.
class CountingObserver final : public ClientObserver {
 public:
  void requestReceived(pdu::Type) override {}
  void requestAnswered(pdu::Type, std::chrono::nanoseconds) override { ++answered; }
  void requestDropped(ServingRoles::Drop why) override {
    if (why == ServingRoles::Drop::kConnectionLost) ++lost;
  }
  void connectionLost() override {}
  void reconnected() override {}
  void sessionClosed(std::string_view reason) override {
    std::lock_guard lock(mu);
    closes.emplace_back(reason);
  }
  void sessionReopened() override { ++reopened; }
  std::vector<std::string> closeReasons() {
    std::lock_guard lock(mu);
    return closes;
  }
  std::atomic<int> answered{0};
  std::atomic<int> lost{0};
  std::atomic<int> reopened{0};
  std::mutex mu;
  std::vector<std::string> closes;
};

class SlowHandlerTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    SetTracing(true);
  }
  void TearDown() override {
    gated->release();
    SetTracing(false);
  }
  // ready() with the gated handler in place of the table.
  void readyGated() {
    ready();
    session->SetHandler(gated);
  }
  // Answers the Notify the client sends next, while the handler is held.
  void notifyAnswered() {
    auto notified = std::async(std::launch::async, [&] { return session->Notify({}); });
    auto notify = master.Read();
    ASSERT_TRUE(notify);
    ASSERT_EQ(notify->header.Type, pdu::TypeNotify);
    master.Send(FakeAgentXMaster::Response(notify->header.SessionID, notify->header.PacketID));
    auto st = notified.get();
    EXPECT_TRUE(st) << st.error().text();
  }

  const OID slow = MustParseOID("1.3.6.1.4.1.99999.1.8");
  std::shared_ptr<GatedHandler> gated = std::make_shared<GatedHandler>(table, slow);
};

TEST_F(SlowHandlerTest, ResentRequestsAreDroppedAndResponsesStillArrive) {
  table->add(slow, pdu::VariableTypeOctetString, std::string("slow"));
  readyGated();
  auto get = [&](std::uint32_t packet, const OID& oid) {
    return FakeAgentXMaster::Request(pdu::TypeGet, 5, 7, packet, {{oid.String(), ""}});
  };
  master.Send(get(50, slow));
  ASSERT_TRUE(gated->waitHeld(1));
  // snmpd resends the identical request while the first is in hand; a
  // request behind it on the same session is answered meanwhile, from the
  // table, without waiting for the slow one.
  master.Send(get(50, slow));
  master.Send(get(51, MustParseOID("1.3.6.1.4.1.99999.1.1")));
  auto fast = ask({});
  EXPECT_EQ(fast.header.PacketID, 51u);
  EXPECT_EQ(fast.vars, "[{VariableTypeInteger 1.3.6.1.4.1.99999.1.1 1}]");
  master.Send(get(50, slow));
  ASSERT_TRUE(log.waitFor("Dropped resent request [s:5,t:7,p:50,TypeGet]", 2)) << log.dump();
  // Our own requests are answered meanwhile.
  notifyAnswered();

  gated->release();
  auto first = ask({});
  EXPECT_EQ(first.header.PacketID, 50u);
  EXPECT_EQ(first.vars, "[{VariableTypeOctetString 1.3.6.1.4.1.99999.1.8 slow}]");
  // One answer each, one handler call for the resent request.
  EXPECT_FALSE(master.Read(500ms));
  EXPECT_EQ(gated->held(), 1);
  // A resend that arrives after its answer went out is not answered again.
  master.Send(get(50, slow));
  ASSERT_TRUE(log.waitFor("Dropped resent request [s:5,t:7,p:50,TypeGet]", 3)) << log.dump();
  EXPECT_FALSE(master.Read(300ms));
}

TEST_F(SlowHandlerTest, ConnectionLostWhileHandlerWaits) {
  CountingObserver counts;
  observer = &counts;
  readyGated();
  const std::string fast = kSubtree.String() + ".1";
  master.Send(FakeAgentXMaster::Request(pdu::TypeGet, 5, 7, 60, {{slow.String(), ""}}));
  ASSERT_TRUE(gated->waitHeld(1));
  master.Send(FakeAgentXMaster::Request(pdu::TypeGet, 5, 7, 61, {{fast, ""}}));

  // The master agent gives up on us; reconnect and reopen go ahead although
  // the handler is still held.
  master.CloseConnection();
  ASSERT_TRUE(master.Accept());
  auto open = master.Read();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->header.Type, pdu::TypeOpen);
  master.Send(FakeAgentXMaster::Response(9, open->header.PacketID));
  auto reg = master.Read();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->header.Type, pdu::TypeRegister);
  master.Send(FakeAgentXMaster::Response(9, reg->header.PacketID));
  ASSERT_TRUE(log.waitFor("successful re-connected [test, sid: 9]")) << log.dump();
  EXPECT_EQ(log.count("Dropped request of a lost connection [s:5,t:7,p:61,TypeGet]"), 1u) << log.dump();

  // The new session answers while the old request is still held.
  auto a = ask(FakeAgentXMaster::Request(pdu::TypeGet, 9, 1, 62, {{fast, ""}}));
  EXPECT_EQ(a.header.PacketID, 62u);
  EXPECT_EQ(a.vars, "[{VariableTypeInteger 1.3.6.1.4.1.99999.1.1 1}]");
  EXPECT_EQ(gated->held(), 1);

  // The held answer belongs to the lost connection: not sent on this one.
  gated->release();
  ASSERT_TRUE(log.waitFor("Dropped request of a lost connection [s:5,t:7,p:60,TypeGet]")) << log.dump();
  EXPECT_FALSE(master.Read(300ms));
  // Counted as dropped, each once, and not as answered too.
  EXPECT_EQ(counts.lost.load(), 2);
  EXPECT_EQ(counts.answered.load(), 1);
}

TEST_F(ClientTest, FailedReopenIsTriedAgain) {
  ready();
  master.CloseConnection();
  ASSERT_TRUE(master.Accept());
  auto open = master.Read();
  ASSERT_TRUE(open);
  master.Send(FakeAgentXMaster::Response(9, open->header.PacketID));
  auto reg = master.Read();
  ASSERT_TRUE(reg);
  master.Send(FakeAgentXMaster::Response(9, reg->header.PacketID, pdu::ErrorRequestDenied));
  ASSERT_TRUE(log.waitFor("error during reopen session [test, sid: 9]: failed to register again: ErrorRequestDenied"))
      << log.dump();
  // Only the Register is sent again: the session stays open under id 9.
  auto again = master.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header.Type, pdu::TypeRegister);
  EXPECT_EQ(again->header.SessionID, 9u);
  master.Send(FakeAgentXMaster::Response(9, again->header.PacketID));
  ASSERT_TRUE(log.waitFor("successful re-connected [test, sid: 9]")) << log.dump();
  auto a = ask(FakeAgentXMaster::Request(pdu::TypeGet, 9, 0, 3, {{kSubtree.String() + ".1", ""}}));
  EXPECT_EQ(a.vars, "[{VariableTypeInteger 1.3.6.1.4.1.99999.1.1 1}]");
}

// A master agent that takes the new connection but never answers the Open:
// the reopen gives up after the session timeout, is tried again, and
// succeeds once the master answers.
TEST_F(ClientTest, SilentMasterAfterReconnectDoesNotHangTheReopen) {
  startClient(1s);
  session = openSession(5);
  ASSERT_TRUE(session);
  ASSERT_TRUE(registerSubtree(*session));
  master.CloseConnection();
  ASSERT_TRUE(master.Accept());
  auto start = std::chrono::steady_clock::now();
  auto ignored = master.Read();
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->header.Type, pdu::TypeOpen);
  ASSERT_TRUE(log.waitFor("error during reopen session [test, sid: 5]: ")) << log.dump();
  EXPECT_NE(log.dump().find("no response to TypeOpen within 1s"), std::string::npos) << log.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto open = master.Read();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->header.Type, pdu::TypeOpen);
  master.Send(FakeAgentXMaster::Response(6, open->header.PacketID));
  auto reg = master.Read();
  ASSERT_TRUE(reg);
  master.Send(FakeAgentXMaster::Response(6, reg->header.PacketID));
  ASSERT_TRUE(log.waitFor("successful re-connected [test, sid: 6]")) << log.dump();
}

// Many notifications at once while the master agent's answers are large
// enough to fill the socket towards us: the master agent only reads again
// once its answer is written, so a client that stops reading while it
// writes locks both ends up. Every Notify must come back.
TEST_F(ClientTest, NotifyBurstAgainstFullSocketsCompletes) {
  startClient(60s);
  session = openSession(5);
  ASSERT_TRUE(session);
  constexpr int kThreads = 16;
  constexpr int kEach = 16;
  const Bytes bigAnswer(32 * 1024, 0);
  std::atomic<bool> masterFailed{false};
  std::thread masterThread([&] {
    try {
      for (int i = 0; i < kThreads * kEach; ++i) {
        auto n = master.Read(60s);
        if (!n) {
          masterFailed = true;
          return;
        }
        master.Send(FakeAgentXMaster::Response(5, n->header.PacketID, 0, bigAnswer));
      }
    } catch (const std::exception&) {
      masterFailed = true;
    }
  });
  pdu::Variables vars;
  vars.Add(MustParseOID("1.3.6.1.4.1.99999.1.1.0"), pdu::VariableTypeOctetString, std::string(8 * 1024, 'x'));
  std::vector<std::future<int>> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int i = 0; i < kEach; ++i) ok += session->Notify(vars) ? 1 : 0;
      return ok;
    }));
  }
  int ok = 0;
  bool hung = false;
  for (auto& f : senders) {
    if (f.wait_for(120s) != std::future_status::ready) {
      hung = true;
      break;
    }
    ok += f.get();
  }
  if (hung) {
    master.CloseConnection();
    client->Close();
  }
  masterThread.join();
  ASSERT_FALSE(hung) << "notifications hung";
  EXPECT_FALSE(masterFailed);
  EXPECT_EQ(ok, kThreads * kEach);
}

// The master agent ends our session with a Close (snmpd does after
// repeated timeouts) and refuses Notify with notOpen until it is opened
// again: the session is opened and registered again on the same
// connection, counted as closed and back, and the Notify goes through.
// A Get that the master agent sends before the Register is even answered
// is answered too.
TEST_F(ClientTest, CloseFromTheMasterReopensTheSession) {
  CountingObserver counts;
  observer = &counts;
  ready();
  EXPECT_EQ(client->RegisteredSubtrees(), 1u);
  pdu::Variables vars;
  vars.Add(MustParseOID("1.3.6.1.2.1.1.3.0"), pdu::VariableTypeTimeTicks, std::chrono::nanoseconds(1s));
  auto notified = std::async(std::launch::async, [&] { return session->Notify(vars); });
  auto first = master.Read();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->header.Type, pdu::TypeNotify);
  EXPECT_EQ(first->header.SessionID, 5u);
  master.Send(concat(FakeAgentXMaster::Raw(pdu::TypeClose, 5, 0, 0, Hex("04 00 00 00")),
                     FakeAgentXMaster::Response(5, first->header.PacketID, pdu::ErrorNotOpen)));

  auto open = master.Read();
  ASSERT_TRUE(open) << log.dump();
  ASSERT_EQ(open->header.Type, pdu::TypeOpen);
  EXPECT_EQ(client->RegisteredSubtrees(), 0u);
  // A Notify sent meanwhile, under the closed id, is refused.
  master.Send(FakeAgentXMaster::Response(9, open->header.PacketID));
  // Now come the Register and the Notify again, in either order.
  std::optional<FakeAgentXMaster::PDU> reg;
  for (int i = 0; i < 2; ++i) {
    auto p = master.Read();
    ASSERT_TRUE(p) << log.dump();
    EXPECT_EQ(p->header.SessionID, 9u);
    if (p->header.Type == pdu::TypeRegister) {
      reg = p;
    } else {
      ASSERT_EQ(p->header.Type, pdu::TypeNotify);
      master.Send(FakeAgentXMaster::Response(9, p->header.PacketID));
    }
  }
  ASSERT_TRUE(reg);
  // The Register still in flight: a request on the session is answered.
  auto a = ask(FakeAgentXMaster::Request(pdu::TypeGet, 9, 1, 70, {{kSubtree.String() + ".1", ""}}));
  EXPECT_EQ(a.header.PacketID, 70u);
  EXPECT_EQ(a.vars, "[{VariableTypeInteger 1.3.6.1.4.1.99999.1.1 1}]");
  EXPECT_EQ(client->RegisteredSubtrees(), 0u);
  master.Send(FakeAgentXMaster::Response(9, reg->header.PacketID));
  auto st = notified.get();
  EXPECT_TRUE(st) << st.error().text();
  ASSERT_TRUE(log.waitFor("session reopened [test, sid: 9] after the master agent closed it")) << log.dump();
  EXPECT_EQ(client->RegisteredSubtrees(), 1u);
  EXPECT_EQ(log.count("session closed by the master agent [test, sid: 5]: reasonTimeouts; opening it again"), 1u)
      << log.dump();
  EXPECT_EQ(counts.closeReasons(), std::vector<std::string>{"reasonTimeouts"});
  EXPECT_EQ(counts.reopened.load(), 1);
  EXPECT_EQ(log.count("got without session"), 0u) << log.dump();
  // The old id is gone; the new one serves.
  auto old = ask(FakeAgentXMaster::Request(pdu::TypeGet, 9, 2, 71, {{kSubtree.String() + ".1", ""}}));
  EXPECT_EQ(old.header.PacketID, 71u);
  master.Send(FakeAgentXMaster::Request(pdu::TypeGet, 5, 3, 72, {{kSubtree.String() + ".1", ""}}));
  EXPECT_FALSE(master.Read(200ms));

  // A Close for a session that is not ours changes nothing.
  master.Send(FakeAgentXMaster::Raw(pdu::TypeClose, 77, 0, 0, Hex("05 00 00 00")));
  ASSERT_TRUE(log.waitFor("the master agent closed session 77 [test], which is not open here (reasonShutdown)"))
      << log.dump();
  EXPECT_EQ(client->RegisteredSubtrees(), 1u);
  EXPECT_FALSE(master.Read(200ms));
}

// After a reconnect the master agent may send a Get right behind its answer
// to the Register, in the same write: it is answered, never dropped as
// addressed to a session we do not hold.
TEST_F(ClientTest, RequestRightBehindTheReRegisterIsAnswered) {
  ready();
  for (std::uint32_t sid = 10; sid < 15; ++sid) {
    master.CloseConnection();
    ASSERT_TRUE(master.Accept());
    auto open = master.Read();
    ASSERT_TRUE(open);
    ASSERT_EQ(open->header.Type, pdu::TypeOpen);
    master.Send(FakeAgentXMaster::Response(sid, open->header.PacketID));
    auto reg = master.Read();
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->header.Type, pdu::TypeRegister);
    auto a = ask(concat(FakeAgentXMaster::Response(sid, reg->header.PacketID),
                        FakeAgentXMaster::Request(pdu::TypeGet, sid, 1, 80, {{kSubtree.String() + ".1", ""}})));
    EXPECT_EQ(a.header.SessionID, sid);
    EXPECT_EQ(a.vars, "[{VariableTypeInteger 1.3.6.1.4.1.99999.1.1 1}]");
  }
  EXPECT_EQ(log.count("got without session"), 0u) << log.dump();
}

TEST(ClientOpen, FailsWithoutMaster) {
  Client client;
  client.Net = "unix";
  client.Address = "/nonexistent/relvane/master";
  auto st = client.Open();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("dial unix /nonexistent/relvane/master: connect: ")) << st.error().text();
  client.Net = "sctp";
  EXPECT_EQ(client.Open().error().text(), "dial sctp /nonexistent/relvane/master: unknown network sctp");
  EXPECT_FALSE(client.Session());
}

class TCPClientTest : public ClientTest, public ::testing::WithParamInterface<FakeAgentXMaster::Transport> {
 protected:
  TCPClientTest() : ClientTest(GetParam()) {}
};

TEST_P(TCPClientTest, OpensAndAnswers) {
  if (!master.listening()) GTEST_SKIP() << "no loopback for " << master.net();
  ready();
  auto a = ask(FakeAgentXMaster::Request(pdu::TypeGet, 5, 0, 3, {{kSubtree.String() + ".1", ""}}));
  EXPECT_EQ(a.vars, "[{VariableTypeInteger 1.3.6.1.4.1.99999.1.1 1}]");
}

INSTANTIATE_TEST_SUITE_P(Transports, TCPClientTest,
                         ::testing::Values(FakeAgentXMaster::Transport::kTCP4, FakeAgentXMaster::Transport::kTCP6));

TEST_F(ClientTest, PlainTCPNet) {
  FakeAgentXMaster tcp(FakeAgentXMaster::Transport::kTCP4);
  Client c;
  c.Net = "tcp";
  c.Address = tcp.address();
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(tcp.Accept());
}

}  // namespace
}  // namespace relvane::agentx
