#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zabbix/result.h"

namespace relvane::zabbix {
namespace {

using ::testing::HasSubstr;

TEST(DecodeTest, FullTrigger) {
  std::string body = R"({"jsonrpc":"2.0","result":[{"triggerid":"13","expression":"last(/h/k)>0",
    "description":"CPU \"load\" \u00e9 high","url":"","status":"0","value":"1","priority":"4",
    "lastchange":"1700000000","comments":"x","state":"1","flags":"0","unknown":{"a":[1,{"b":null}]},
    "tags":[{"tag":"OIDSuffix","value":"1.2"},{"tag":"scope"}],
    "hosts":[{"hostid":"10084","host":"srv-1","name":"Server 1"},{"hostid":"10085","host":"srv-2"}]}],"id":7})";
  triggerResponse r;
  ASSERT_TRUE(r.unmarshal(body)) << r.unmarshal(body).error().text();
  EXPECT_FALSE(r.isError());
  ASSERT_EQ(r.Value.size(), 1u);
  const Trigger& t = r.Value[0];
  EXPECT_EQ(t.TriggerID, "13");
  EXPECT_EQ(t.Description, "CPU \"load\" \xc3\xa9 high");
  EXPECT_EQ(t.Status, "0");
  EXPECT_EQ(t.Expression, "last(/h/k)>0");
  EXPECT_EQ(t.AlarmState, 1);
  EXPECT_EQ(t.LastChange, 1700000000);
  EXPECT_EQ(t.Severity, 4);
  EXPECT_EQ(t.State, 1);
  ASSERT_EQ(t.Tags.size(), 2u);
  EXPECT_EQ(t.Tags[0].Name, "OIDSuffix");
  EXPECT_EQ(t.Tags[0].Value, "1.2");
  EXPECT_EQ(t.Tags[1].Name, "scope");
  EXPECT_EQ(t.Tags[1].Value, "");
  ASSERT_EQ(t.Hosts.size(), 2u);
  EXPECT_EQ(t.Hosts[1].HostID, "10085");
  EXPECT_EQ(t.Hosts[1].Hostname, "srv-2");
  EXPECT_TRUE(t.HostGroups.empty());
}

TEST(DecodeTest, HostGroupsFromEitherMember) {
  for (const char* member : {"groups", "hostgroups"}) {
    std::string body = std::string(R"({"result":[{"triggerid":"1",")") + member +
                       R"(":[{"groupid":"2","name":"Linux"},{"groupid":"4"}]}]})";
    triggerResponse r;
    ASSERT_TRUE(r.unmarshal(body)) << member;
    ASSERT_EQ(r.Value.size(), 1u);
    ASSERT_EQ(r.Value[0].HostGroups.size(), 2u) << member;
    EXPECT_EQ(r.Value[0].HostGroups[0].GroupID, "2");
    EXPECT_EQ(r.Value[0].HostGroups[1].GroupID, "4");
    EXPECT_TRUE(r.Value[0].Tags.empty());
    EXPECT_TRUE(r.Value[0].Hosts.empty());
  }
}

TEST(DecodeTest, MissingAndNullMembersLeaveZero) {
  std::string body = R"({"result":[{"triggerid":"5"},{"priority":null,"description":null,"tags":null},null]})";
  triggerResponse r;
  ASSERT_TRUE(r.unmarshal(body));
  ASSERT_EQ(r.Value.size(), 3u);
  EXPECT_EQ(r.Value[0].TriggerID, "5");
  EXPECT_EQ(r.Value[0].Severity, 0);
  EXPECT_EQ(r.Value[1].Description, "");
  EXPECT_TRUE(r.Value[1].Tags.empty());
  EXPECT_EQ(r.Value[2].TriggerID, "");
}

// The four integer members accept only a JSON string holding a decimal
// integer; anything else fails the whole answer.
TEST(DecodeTest, QuotedIntegers) {
  struct Case {
    const char* value;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {R"("5")", true, 5},
      {R"("0")", true, 0},
      {R"("-1")", true, -1},
      {R"("9223372036854775807")", true, INT64_MAX},
      {"null", true, 0},
      {"5", false, 0},
      {"5.0", false, 0},
      {"true", false, 0},
      {R"("")", false, 0},
      {R"("4.0")", false, 0},
      {R"("05")", false, 0},
      {R"(" 5")", false, 0},
      {R"("5x")", false, 0},
      {R"("+5")", false, 0},
      {R"("-")", false, 0},
      {R"("9223372036854775808")", false, 0},
      {"[]", false, 0},
  };
  for (const char* field : {"priority", "value", "lastchange", "state"}) {
    for (const auto& c : cases) {
      std::string body = std::string(R"({"result":[{"triggerid":"1",")") + field + "\":" + c.value + "}]}";
      triggerResponse r;
      auto s = r.unmarshal(body);
      ASSERT_EQ(s.has_value(), c.ok) << field << "=" << c.value;
      if (!c.ok) {
        EXPECT_THAT(s.error().text(), HasSubstr(field)) << c.value;
        continue;
      }
      const Trigger& t = r.Value.at(0);
      std::int64_t got = std::string(field) == "priority" ? t.Severity
                         : std::string(field) == "value"  ? t.AlarmState
                         : std::string(field) == "lastchange" ? t.LastChange
                                                              : t.State;
      EXPECT_EQ(got, c.want) << field << "=" << c.value;
    }
  }
}

TEST(DecodeTest, EnvelopeShapes) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    bool isError;
    std::size_t triggers;
  };
  const Case cases[] = {
      {"neither member", R"({"jsonrpc":"2.0","id":1})", true, false, 0},
      {"empty object", "{}", true, false, 0},
      {"null body", "null", true, false, 0},
      {"result null", R"({"result":null})", true, false, 0},
      {"error code 0 is no error", R"({"error":{"code":0,"message":"m","data":"d"},"result":[{}]})", true, false, 1},
      {"error null", R"({"error":null,"result":[{}]})", true, false, 1},
      {"error answer", R"({"error":{"code":-32602,"message":"Invalid params.","data":"x"}})", true, true, 0},
      {"whitespace", " \n {\"result\" : [ { } , { } ] } \n", true, false, 2},
      {"html", "<html><body>500 Internal Server Error</body></html>", false, false, 0},
      {"empty body", "", false, false, 0},
      {"array", "[]", false, false, 0},
      {"string", R"("result")", false, false, 0},
      {"truncated", R"({"result":[{"triggerid":"1")", false, false, 0},
      {"trailing content", R"({"result":[]} {"result":[]})", false, false, 0},
      {"result not a list", R"({"result":{"triggerid":"1"}})", false, false, 0},
      {"element not an object", R"({"result":["1"]})", false, false, 0},
      {"code as text", R"({"error":{"code":"-32602"}})", false, false, 0},
      {"code fractional", R"({"error":{"code":1.5}})", false, false, 0},
      {"data not text", R"({"error":{"code":1,"data":5}})", false, false, 0},
      {"text member as number", R"({"result":[{"triggerid":13}]})", false, false, 0},
      {"tags not a list", R"({"result":[{"tags":{"tag":"a"}}]})", false, false, 0},
      {"invalid utf-8", "{\"result\":[{\"description\":\"\xff\"}]}", false, false, 0},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    triggerResponse r;
    auto s = r.unmarshal(body);
    EXPECT_EQ(s.has_value(), c.ok) << c.name << (s ? "" : ": " + s.error().text());
    if (!s || !c.ok) continue;
    EXPECT_EQ(r.isError(), c.isError) << c.name;
    EXPECT_EQ(r.Value.size(), c.triggers) << c.name;
  }
}

TEST(DecodeTest, ErrorAnswerText) {
  std::string body = R"({"jsonrpc":"2.0","error":{"code":-32500,"message":"Application error.","data":"No permissions."},"id":3})";
  hostgroupResponse r;
  r.setStatusCode(500);
  ASSERT_TRUE(r.unmarshal(body));
  EXPECT_TRUE(r.isError());
  EXPECT_EQ(r.code(), -32500);
  EXPECT_EQ(r.data(), "No permissions.");
  EXPECT_EQ(r.err().text(),
            "failed to handle response, status code: 500, err: Zabbix api error code: -32500, "
            "data: No permissions., message: Application error.");
}

// A record reused for a second answer is judged by that answer alone.
TEST(DecodeTest, UnmarshalReplacesEarlierContent) {
  triggerResponse r;
  std::string first = R"({"error":{"code":-32602,"message":"Invalid params.","data":"Session terminated, re-login, please."},"result":[{"triggerid":"1"}]})";
  ASSERT_TRUE(r.unmarshal(first));
  ASSERT_TRUE(r.isError());
  std::string second = R"({"result":[{"triggerid":"2"}]})";
  ASSERT_TRUE(r.unmarshal(second));
  EXPECT_FALSE(r.isError());
  EXPECT_EQ(r.data(), "");
  ASSERT_EQ(r.Value.size(), 1u);
  EXPECT_EQ(r.Value[0].TriggerID, "2");
}

TEST(DecodeTest, HostgroupAndStringAnswers) {
  std::string groups = R"({"result":[{"groupid":"2","name":"Linux servers","flags":"0"},{"name":"Empty"}]})";
  hostgroupResponse h;
  ASSERT_TRUE(h.unmarshal(groups));
  ASSERT_EQ(h.Value.size(), 2u);
  EXPECT_EQ(h.Value[0].GroupID, "2");
  EXPECT_EQ(h.Value[0].Name, "Linux servers");
  EXPECT_EQ(h.Value[1].GroupID, "");

  std::string version = R"({"jsonrpc":"2.0","result":"7.2.3","id":1})";
  stringResponse s;
  ASSERT_TRUE(s.unmarshal(version));
  EXPECT_EQ(s.Value, "7.2.3");

  std::string object = R"({"result":{"sessionid":"abc"}})";
  EXPECT_FALSE(s.unmarshal(object));
}

// Members a later server may add, anywhere in an answer, are skipped
// whatever their type: beside "result" and "error", in a trigger, a tag
// (8.0's "automatic"), a host, a host group, an error object and a
// hostgroup.get entry.
TEST(DecodeTest, UnknownMembersAnywhereAreIgnored) {
  const std::string extra = R"("x_new":{"a":[1,"b",null,{"c":true}]},"automatic":"1","n":-2.5e3)";
  auto with = [&](std::string before) { return before + "," + extra; };
  std::string triggers = "{" + with(R"("jsonrpc":"2.0")") + R"(,"result":[{)" + with(R"("triggerid":"13")") +
                         R"(,"priority":"4","tags":[{)" + with(R"("tag":"OIDSuffix","value":"7")") +
                         R"(},{"tag":"scope","automatic":1}],"hosts":[{)" + with(R"("hostid":"1","host":"h")") +
                         R"(}],"hostgroups":[{)" + with(R"("groupid":"2")") + R"(}]}],"id":1})";
  triggerResponse t;
  auto decoded = t.unmarshal(triggers);
  ASSERT_TRUE(decoded) << decoded.error().text() << "\n" << triggers;
  ASSERT_EQ(t.Value.size(), 1u);
  const Trigger& tr = t.Value[0];
  EXPECT_EQ(tr.TriggerID, "13");
  EXPECT_EQ(tr.Severity, 4);
  ASSERT_EQ(tr.Tags.size(), 2u);
  EXPECT_EQ(tr.Tags[0].Name, "OIDSuffix");
  EXPECT_EQ(tr.Tags[0].Value, "7");
  EXPECT_EQ(tr.Tags[1].Name, "scope");
  ASSERT_EQ(tr.Hosts.size(), 1u);
  EXPECT_EQ(tr.Hosts[0].Hostname, "h");
  ASSERT_EQ(tr.HostGroups.size(), 1u);
  EXPECT_EQ(tr.HostGroups[0].GroupID, "2");

  std::string groups = R"({"result":[{)" + with(R"("groupid":"2","name":"Linux servers","flags":"0","uuid":"u")") +
                       "}]," + extra + "}";
  hostgroupResponse h;
  ASSERT_TRUE(h.unmarshal(groups)) << groups;
  ASSERT_EQ(h.Value.size(), 1u);
  EXPECT_EQ(h.Value[0].GroupID, "2");
  EXPECT_EQ(h.Value[0].Name, "Linux servers");

  std::string error = R"({"error":{)" + with(R"("code":-32602,"message":"Invalid params.","data":"d")") + "}," +
                      extra + "}";
  stringResponse e;
  ASSERT_TRUE(e.unmarshal(error)) << error;
  EXPECT_TRUE(e.isError());
  EXPECT_EQ(e.code(), -32602);
  EXPECT_EQ(e.data(), "d");

  std::string version = "{" + with(R"("result":"9.0.0")") + "}";
  stringResponse v;
  ASSERT_TRUE(v.unmarshal(version)) << version;
  EXPECT_EQ(v.Value, "9.0.0");
}

// Every prefix and every single-byte corruption of a valid answer decodes or
// fails cleanly; a prefix never passes for the whole answer.
TEST(DecodeTest, TruncatedAndCorruptedBodies) {
  const std::string valid = R"({"jsonrpc":"2.0","result":[{"triggerid":"13","description":"a\"b\u00e9",)"
                            R"("value":"1","priority":"4","tags":[{"tag":"OIDSuffix","value":"1"}],)"
                            R"("hosts":[{"hostid":"1","host":"h"}],"groups":[{"groupid":"2"}],"x":[1,{"y":null}]}],)"
                            R"("error":{"code":0,"data":"","message":""},"id":1})";
  for (std::size_t n = 0; n < valid.size(); ++n) {
    std::string body = valid.substr(0, n);
    triggerResponse r;
    auto s = r.unmarshal(body);
    EXPECT_FALSE(s.has_value() && r.Value.size() == 1 && r.Value[0].Hosts.size() == 1 &&
                 r.Value[0].HostGroups.size() == 1)
        << "prefix of " << n << " bytes decoded as the whole answer";
  }
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (char c : {'"', '{', ']', ',', '\\', '\0', '9'}) {
      std::string body = valid;
      body[i] = c;
      triggerResponse r;
      (void)r.unmarshal(body);  // must not crash or read out of bounds
    }
  }
}

}  // namespace
}  // namespace relvane::zabbix
