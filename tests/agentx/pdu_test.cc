#include <gtest/gtest.h>

#include <functional>

#include "agentx/marshaler/multi.h"
#include "agentx/pdu/close.h"
#include "agentx/pdu/get.h"
#include "agentx/pdu/get_bulk.h"
#include "agentx/pdu/get_next.h"
#include "agentx/pdu/header_packet.h"
#include "agentx/pdu/notify.h"
#include "agentx/pdu/open.h"
#include "agentx/pdu/register.h"
#include "agentx/pdu/response.h"
#include "agentx/pdu/set.h"
#include "support/hex.h"

namespace relvane::agentx::pdu {
namespace {

using namespace std::chrono_literals;
using testing::Hex;
using testing::ToHex;

std::string encoded(const marshaler::Marshaler& m) {
  auto bytes = m.MarshalBinary();
  if (!bytes) return "error: " + bytes.error().text();
  return ToHex(*bytes);
}

Variable var(const char* oid, VariableType type, Value value) {
  return Variable(MustParseOID(oid), type, std::move(value));
}

TEST(PDUEncode, Vectors) {
  const OID sysUpTime = MustParseOID("1.3.6.1.2.1.1.3.0");
  ObjectIdentifier withInclude(MustParseOID("1.3"));
  withInclude.SetInclude(true);
  Open open;
  open.Timeout = Timeout(15s, 9);  // the priority is not sent in an Open
  open.ID.SetIdentifier(MustParseOID("1.3.6"));
  open.Description.Text = "ab";
  Register reg;
  reg.Timeout = Timeout(300s, 127);
  reg.Subtree.SetIdentifier(MustParseOID("1.3.6.1.4.1.8072"));
  Response response;
  response.Error = ErrorProcessing;
  response.Variables.Add(MustParseOID("1.3"), VariableTypeInteger, std::int32_t{-2});
  Notify notify;
  notify.Variables.Add(sysUpTime, VariableTypeTimeTicks, std::chrono::nanoseconds(1234ms));
  notify.Variables.Add(MustParseOID("1.3"), VariableTypeObjectIdentifier, std::string("1.3.6.1.6.3.1"));

  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* want;
  };
  const Case cases[] = {
      {"sysUpTime.0", [&] { return encoded(ObjectIdentifier(sysUpTime)); },
       "09 00 00 00 01 00 00 00 03 00 00 00 06 00 00 00 01 00 00 00 02 00 00 00 "
       "01 00 00 00 01 00 00 00 03 00 00 00 00 00 00 00"},
      {"null OID", [&] { return encoded(ObjectIdentifier()); }, "00 00 00 00"},
      {"include flag", [&] { return encoded(withInclude); }, "02 00 01 00 01 00 00 00 03 00 00 00"},
      {"large sub-identifier", [&] { return encoded(ObjectIdentifier(OID{4294967295u, 256})); },
       "02 00 00 00 ff ff ff ff 00 01 00 00"},
      {"128 sub-identifiers", [&] { return encoded(ObjectIdentifier(OID(std::vector<std::uint32_t>(128, 1)))).substr(0, 11); },
       "80 00 00 00"},
      {"129 sub-identifiers", [&] { return encoded(ObjectIdentifier(OID(std::vector<std::uint32_t>(129, 1)))); },
       "error: object identifier with 129 sub-identifiers is longer than 128"},
      {"octets abc", [&] { return encoded(OctetString("abc")); }, "03 00 00 00 61 62 63 00"},
      {"octets abcd", [&] { return encoded(OctetString("abcd")); }, "04 00 00 00 61 62 63 64"},
      {"octets a", [&] { return encoded(OctetString("a")); }, "01 00 00 00 61 00 00 00"},
      {"octets empty", [&] { return encoded(OctetString("")); }, "00 00 00 00"},
      {"timeout 15s prio 127", [&] { return encoded(Timeout(15s, 127)); }, "0f 7f 00 00"},
      {"timeout 15.9s", [&] { return encoded(Timeout(15900ms, 0)); }, "0f 00 00 00"},
      {"timeout 300s", [&] { return encoded(Timeout(300s, 0)); }, "2c 00 00 00"},
      {"integer", [&] { return encoded(var("1.3", VariableTypeInteger, std::int32_t{-1})); },
       "02 00 00 00 02 00 00 00 01 00 00 00 03 00 00 00 ff ff ff ff"},
      {"octet string", [&] { return encoded(var("1", VariableTypeOctetString, std::string("abcde"))); },
       "04 00 00 00 01 00 00 00 01 00 00 00 05 00 00 00 61 62 63 64 65 00 00 00"},
      {"null", [&] { return encoded(var("1", VariableTypeNull, {})); }, "05 00 00 00 01 00 00 00 01 00 00 00"},
      {"noSuchObject", [&] { return encoded(var("1", VariableTypeNoSuchObject, {})); },
       "80 00 00 00 01 00 00 00 01 00 00 00"},
      {"endOfMibView", [&] { return encoded(var("1", VariableTypeEndOfMIBView, {})); },
       "82 00 00 00 01 00 00 00 01 00 00 00"},
      {"object identifier",
       [&] { return encoded(var("1", VariableTypeObjectIdentifier, std::string("1.3.6"))); },
       "06 00 00 00 01 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00 03 00 00 00 06 00 00 00"},
      {"ip address", [&] { return encoded(var("1", VariableTypeIPAddress, std::string("\x7f\x00\x00\x01", 4))); },
       "40 00 00 00 01 00 00 00 01 00 00 00 04 00 00 00 7f 00 00 01"},
      {"counter32", [&] { return encoded(var("1", VariableTypeCounter32, std::uint32_t{0x01020304})); },
       "41 00 00 00 01 00 00 00 01 00 00 00 04 03 02 01"},
      {"gauge32", [&] { return encoded(var("1", VariableTypeGauge32, std::uint32_t{7})); },
       "42 00 00 00 01 00 00 00 01 00 00 00 07 00 00 00"},
      {"timeticks 1.234s",
       [&] { return encoded(var("1", VariableTypeTimeTicks, std::chrono::nanoseconds(1234ms))); },
       "43 00 00 00 01 00 00 00 01 00 00 00 7b 00 00 00"},
      {"opaque", [&] { return encoded(var("1", VariableTypeOpaque, std::string("xy"))); },
       "44 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00 78 79 00 00"},
      {"counter64", [&] { return encoded(var("1", VariableTypeCounter64, std::uint64_t{0x0102030405060708})); },
       "46 00 00 00 01 00 00 00 01 00 00 00 08 07 06 05 04 03 02 01"},
      {"unhandled type", [&] { return encoded(var("1", static_cast<VariableType>(3), {})); },
       "error: unhandled variable type VariableTypeUnknown (3)"},
      {"bad OID text",
       [&] { return encoded(var("1", VariableTypeObjectIdentifier, std::string("1..3"))); },
       "error: could not subidentifier [] to uint32: parsing \"\": invalid syntax"},
      {"wrong value kind", [&] { return encoded(var("1", VariableTypeInteger, std::string("x"))); },
       "error: value of VariableTypeInteger 1 is not of the kind its type requires"},
      {"open", [&] { return encoded(open); },
       "0f 00 00 00 03 00 00 00 01 00 00 00 03 00 00 00 06 00 00 00 02 00 00 00 61 62 00 00"},
      {"register", [&] { return encoded(reg); },
       "2c 7f 00 00 07 00 00 00 01 00 00 00 03 00 00 00 06 00 00 00 01 00 00 00 04 00 00 00 "
       "01 00 00 00 88 1f 00 00"},
      {"response", [&] { return encoded(response); },
       "00 00 00 00 0c 01 00 00 02 00 00 00 02 00 00 00 01 00 00 00 03 00 00 00 fe ff ff ff"},
      {"notify", [&] { return encoded(notify); },
       "43 00 00 00 09 00 00 00 01 00 00 00 03 00 00 00 06 00 00 00 01 00 00 00 02 00 00 00 "
       "01 00 00 00 01 00 00 00 03 00 00 00 00 00 00 00 7b 00 00 00 "
       "06 00 00 00 02 00 00 00 01 00 00 00 03 00 00 00 "
       "07 00 00 00 01 00 00 00 03 00 00 00 06 00 00 00 01 00 00 00 06 00 00 00 03 00 00 00 01 00 00 00"},
      {"get encodes to nothing", [&] { return encoded(Get()); }, ""},
      {"multi", [&] { return encoded(marshaler::Multi{&open.Description, &reg.Timeout}); },
       "02 00 00 00 61 62 00 00 2c 7f 00 00"},
      {"multi fails with its member",
       [&] {
         Variable bad = var("1", static_cast<VariableType>(99), {});
         return encoded(marshaler::Multi{&open.Description, &bad});
       },
       "error: unhandled variable type VariableTypeUnknown (99)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

TEST(PDUEncode, HeaderPacketFillsHeader) {
  auto response = std::make_shared<Response>();
  response->Variables.Add(MustParseOID("1.3"), VariableTypeNull, {});
  HeaderPacket hp;
  hp.Header.Version = 7;
  hp.Header.Type = TypeOpen;
  hp.Header.PayloadLength = 999;
  hp.Header.SessionID = 5;
  hp.Header.TransactionID = 17;
  hp.Header.PacketID = 42;
  hp.Packet = response;
  auto bytes = hp.MarshalBinary();
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(ToHex(*bytes),
            "01 12 00 00 05 00 00 00 11 00 00 00 2a 00 00 00 18 00 00 00 "
            "00 00 00 00 00 00 00 00 05 00 00 00 02 00 00 00 01 00 00 00 03 00 00 00");
  EXPECT_EQ(hp.Header.Version, 1);
  EXPECT_EQ(hp.Header.Type, TypeResponse);
  EXPECT_EQ(hp.Header.PayloadLength, 24u);
  EXPECT_EQ(hp.String(),
            "[HEAD {1 TypeResponse (FlagNone) 5 17 42 24} BODY {0s ErrorNone 0 [{VariableTypeNull 1.3 <nil>}]}]");

  auto bad = std::make_shared<Notify>();
  bad->Variables.Add(MustParseOID("1"), static_cast<VariableType>(1), {});
  hp.Packet = bad;
  auto failed = hp.MarshalBinary();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "unhandled variable type VariableTypeUnknown (1)");
}

TEST(PDUDecode, Header) {
  Header h;
  auto st = h.UnmarshalBinary(Hex("01 05 10 00 05 00 00 00 11 00 00 00 2a 00 00 00 14 00 00"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not enough bytes (19) to unmarshal the header (20)");
  ASSERT_TRUE(h.UnmarshalBinary(Hex("09 05 10 00 05 00 00 00 11 00 00 00 2a 00 00 00 14 00 00 00 ff")));
  EXPECT_EQ(h.String(), "{9 TypeGet (FlagNetworkByteOrder) 5 17 42 20}");
  EXPECT_FALSE(h.UnmarshalBinary({}));
}

TEST(PDUDecode, ObjectIdentifier) {
  ObjectIdentifier oid;
  ASSERT_TRUE(oid.UnmarshalBinary(Hex("04 02 00 00 01 00 00 00 01 00 00 00 03 00 00 00 00 00 00 00")));
  EXPECT_EQ(oid.String(), "1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(oid.ByteSize(), 20u);
  ASSERT_TRUE(oid.UnmarshalBinary(Hex("00 04 01 00")));  // a bare prefix
  EXPECT_EQ(oid.String(), "1.3.6.1.4");
  EXPECT_TRUE(oid.GetInclude());
  ASSERT_TRUE(oid.UnmarshalBinary(Hex("00 00 00 00")));
  EXPECT_EQ(oid.String(), "");

  const char* shortOnes[] = {"", "01 00 00", "02 00 00 00 01 00 00 00", "01 00 00 00 01 00 00"};
  for (const char* s : shortOnes) {
    auto st = oid.UnmarshalBinary(Hex(s));
    ASSERT_FALSE(st) << s;
    EXPECT_TRUE(st.error().text().starts_with("not enough bytes")) << st.error().text();
  }

  // At most 128 sub-identifiers once the prefix is expanded, so that every
  // name decoded can be sent back.
  struct Long {
    int count;
    std::uint8_t prefix;
    bool ok;
  };
  for (const Long& c : {Long{128, 0, true}, Long{129, 0, false}, Long{123, 4, true}, Long{124, 4, false},
                        Long{255, 1, false}}) {
    std::vector<std::uint8_t> wire = {static_cast<std::uint8_t>(c.count), c.prefix, 0, 0};
    wire.resize(4 + 4 * static_cast<std::size_t>(c.count), 1);
    auto st = oid.UnmarshalBinary(wire);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.count << " prefix " << int(c.prefix);
    if (st) {
      EXPECT_TRUE(ObjectIdentifier(oid.GetIdentifier()).MarshalBinary()) << c.count;
    } else {
      EXPECT_EQ(st.error().text(), "object identifier with " + std::to_string(c.count + (c.prefix ? 5 : 0)) +
                                       " sub-identifiers is longer than 128");
    }
  }
}

TEST(PDUDecode, OctetString) {
  OctetString s;
  ASSERT_TRUE(s.UnmarshalBinary(Hex("03 00 00 00 61 62 63 00")));
  EXPECT_EQ(s.Text, "abc");
  ASSERT_TRUE(s.UnmarshalBinary(Hex("03 00 00 00 61 62 63")));  // padding may be missing
  EXPECT_EQ(s.Text, "abc");
  EXPECT_FALSE(s.UnmarshalBinary(Hex("04 00 00 00 61 62 63")));
  EXPECT_FALSE(s.UnmarshalBinary(Hex("ff ff ff ff 61")));
  EXPECT_FALSE(s.UnmarshalBinary(Hex("00 00")));
}

TEST(PDUDecode, GetAndGetNextRanges) {
  // [1.3.6.1.4.1.9, 1.3.6.1.4.2) compressed with prefix 4, then (1.3.7, null).
  const auto twoRanges = Hex(
      "02 04 01 00 01 00 00 00 09 00 00 00 01 04 00 00 02 00 00 00 "
      "03 00 00 00 01 00 00 00 03 00 00 00 07 00 00 00 00 00 00 00");
  Get get;
  ASSERT_TRUE(get.UnmarshalBinary(twoRanges));
  ASSERT_EQ(get.SearchRanges.size(), 2u);
  EXPECT_EQ(get.GetOID().String(), "1.3.6.1.4.1.9");
  EXPECT_EQ(get.String(), "{[[1.3.6.1.4.1.9, 1.3.6.1.4.2) (1.3.7, )]}");

  GetNext next;
  ASSERT_TRUE(next.UnmarshalBinary(twoRanges));
  ASSERT_EQ(next.SearchRanges.size(), 2u);
  EXPECT_EQ(next.SearchRanges[1].String(), "(1.3.7, )");
  EXPECT_EQ(next.SearchRanges[1].ByteSize(), 20u);

  ASSERT_TRUE(next.UnmarshalBinary({}));
  EXPECT_TRUE(next.SearchRanges.empty());
  ASSERT_TRUE(get.UnmarshalBinary({}));
  EXPECT_EQ(get.GetOID().String(), "");

  // A start without its end, and a trailing fragment after a whole range.
  EXPECT_FALSE(next.UnmarshalBinary(Hex("01 00 00 00 01 00 00 00")));
  auto st = get.UnmarshalBinary(Hex("00 00 00 00 00 00 00 00 01 00"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "search range 2: not enough bytes (2) to unmarshal an object identifier (4)");

  Range r;
  r.From.SetInclude(true);
  r.To.SetInclude(true);
  r.From.SetIdentifier(MustParseOID("1.3"));
  EXPECT_EQ(r.String(), "[1.3, ]");
}

TEST(PDUDecode, Response) {
  Response r;
  ASSERT_TRUE(r.UnmarshalBinary(Hex("7b 00 00 00 07 01 02 00 de ad")));  // varbinds left undecoded
  EXPECT_EQ(r.Error, ErrorDuplicateRegistration);
  EXPECT_EQ(r.Index, 2);
  EXPECT_EQ(r.UpTime, 1230ms);
  EXPECT_TRUE(r.Variables.empty());
  auto st = r.UnmarshalBinary(Hex("00 00 00 00 00 00 00"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not enough bytes (7) to unmarshal a response (8)");

  // Payloads the subagent only sends decode to nothing, whatever they hold.
  Open open;
  EXPECT_TRUE(open.UnmarshalBinary(Hex("01")));
  Register reg;
  EXPECT_TRUE(reg.UnmarshalBinary(Hex("01")));
  Notify notify;
  EXPECT_TRUE(notify.UnmarshalBinary(Hex("01")));
}

TEST(PDUDecode, VariablesRoundTrip) {
  Variables vars;
  vars.Add(MustParseOID("1.3.6.1.2.1.1.3.0"), VariableTypeTimeTicks, std::chrono::nanoseconds(5s));
  vars.Add(MustParseOID("1.3.6.1.6.3.1.1.4.1.0"), VariableTypeObjectIdentifier, std::string("1.3.6.1.4.1.9"));
  vars.Add(MustParseOID("1.2"), VariableTypeOctetString, std::string("hello"));
  vars.Add(MustParseOID("1.3"), VariableTypeCounter64, std::uint64_t{1} << 40);
  vars.Add(MustParseOID("1.4"), VariableTypeNoSuchInstance, {});
  auto bytes = vars.MarshalBinary();
  ASSERT_TRUE(bytes);
  Variables back;
  ASSERT_TRUE(back.UnmarshalBinary(*bytes));
  EXPECT_EQ(back.String(), vars.String());
  EXPECT_EQ(back.String(),
            "[{VariableTypeTimeTicks 1.3.6.1.2.1.1.3.0 5s} "
            "{VariableTypeObjectIdentifier 1.3.6.1.6.3.1.1.4.1.0 1.3.6.1.4.1.9} "
            "{VariableTypeOctetString 1.2 hello} {VariableTypeCounter64 1.3 1099511627776} "
            "{VariableTypeNoSuchInstance 1.4 <nil>}]");
  for (std::size_t cut = 1; cut < bytes->size(); ++cut) {
    Variables part;
    std::vector<std::uint8_t> prefix(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(cut));
    (void)part.UnmarshalBinary(prefix);  // must stay inside the bytes (ASan/fuzz catch the rest)
  }
}

TEST(PDUPrint, Enumerations) {
  EXPECT_EQ(String(static_cast<Flags>(0x06)), "(FlagNewIndex | FlagAnyIndex)");
  EXPECT_EQ(String(FlagNone), "(FlagNone)");
  EXPECT_EQ(String(static_cast<Flags>(0x1f)),
            "(FlagInstanceRegistration | FlagNewIndex | FlagAnyIndex | FlagNonDefaultContext | "
            "FlagNetworkByteOrder)");
  EXPECT_EQ(String(static_cast<Error>(300)), "ErrorUnknown (300)");
  EXPECT_EQ(String(ErrorNotWritable), "ErrorNotWritable");
  EXPECT_EQ(String(ErrorUndoFailed), "ErrorUndoFailed");
  EXPECT_EQ(String(static_cast<Error>(16)), "ErrorUnknown (16)");
  EXPECT_EQ(String(CloseReasonTimeouts), "reasonTimeouts");
  EXPECT_EQ(String(CloseReasonByManager), "reasonByManager");
  EXPECT_EQ(String(static_cast<CloseReason>(9)), "reasonUnknown (9)");
  EXPECT_EQ(String(ErrorParse), "ErrorParse");
  EXPECT_EQ(String(ErrorProcessing), "ErrorProcessing");
  EXPECT_EQ(String(ErrorNone), "ErrorNone");
  EXPECT_EQ(String(TypeTestSet), "TypeTestSet");
  EXPECT_EQ(String(TypeResponse), "TypeResponse");
  EXPECT_EQ(String(static_cast<Type>(0)), "TypeUnknown");
  EXPECT_EQ(String(static_cast<Type>(19)), "TypeUnknown");
  EXPECT_EQ(String(VariableTypeEndOfMIBView), "VariableTypeEndOfMIBView");
  EXPECT_EQ(String(VariableTypeIPAddress), "VariableTypeIPAddress");
  EXPECT_EQ(String(static_cast<VariableType>(1)), "VariableTypeUnknown (1)");
}

// The PDUs only the master agent sends, as the reading thread decodes them.
TEST(PDUDecode, FromTheMasterAgent) {
  struct Case {
    const char* name;
    Type type;
    std::string payload;  // hex
    std::string decoded;  // String(), or the error text
  };
  const Case cases[] = {
      {"getbulk: non-repeaters, max-repetitions, ranges", TypeGetBulk,
       "01 00 0a 00 02 00 00 00 01 00 00 00 03 00 00 00 00 00 00 00", "{1 10 [(1.3, )]}"},
      {"getbulk without ranges", TypeGetBulk, "00 00 05 00", "{0 5 []}"},
      {"getbulk too short", TypeGetBulk, "01 00 0a", "not enough bytes (3) to unmarshal a getbulk (4)"},
      {"testset with one varbind", TypeTestSet, "02 00 00 00 01 00 00 00 07 00 00 00 05 00 00 00",
       "{[{VariableTypeInteger 7 5}]}"},
      {"cleanupset ignores a payload", TypeCleanupSet, "01 02", "{}"},
      {"close with its reason", TypeClose, "05 00 00 00", "{reasonShutdown}"},
      {"close of one byte", TypeClose, "04", "{reasonTimeouts}"},
      {"close without a reason", TypeClose, "", "not enough bytes (0) to unmarshal a close (1)"},
  };
  for (const auto& c : cases) {
    auto packet = NewReceivedPacket(c.type);
    ASSERT_TRUE(packet) << c.name;
    EXPECT_EQ(packet->Type(), c.type) << c.name;
    auto bytes = testing::Hex(c.payload);
    auto st = packet->UnmarshalBinary(bytes);
    EXPECT_EQ(st ? packet->String() : st.error().text(), c.decoded) << c.name;
  }
  for (Type never : {TypeOpen, TypeRegister, TypeNotify, TypePing, TypeIndexAllocate, TypeAddAgentCaps})
    EXPECT_FALSE(NewReceivedPacket(never)) << String(never);
}

}  // namespace
}  // namespace relvane::agentx::pdu
