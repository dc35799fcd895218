#include <gtest/gtest.h>

#include "platform/config/readers.h"

namespace relvane::platform::config {
namespace {

TEST(DotenvReader, RealWorldFile) {
  const char* text =
      "# relvane\n"
      "export ZABBIXAPI.USER=monitor\n"
      "ZabbixAPI.Secret='p#ss \"w\\n\"'   # single quotes keep everything\n"
      "ZabbixAPI.Endpoint = \"http://z/api\\tx\\\"q\\\"\\\\\"\n"
      "SNMP.ProblemTagFilter=bare value # comment\n"
      "SNMP.TrapOID=a#b\n"
      "HTTP.Listen=\n"
      "\r\n"
      "   InternalStatus.Endpoint=\"multi\n"
      "line\"\n"
      "exported=1\n"
      "export\tTABBED=2\n";
  auto t = parseConfig(text, "env");
  ASSERT_TRUE(t) << t.error().text();
  const Tree& r = *t;
  EXPECT_EQ(r["zabbixapi"]["user"], "monitor");
  EXPECT_EQ(r["zabbixapi"]["secret"], "p#ss \"w\\n\"");
  EXPECT_EQ(r["zabbixapi"]["endpoint"], "http://z/api\tx\"q\"\\");
  EXPECT_EQ(r["snmp"]["problemtagfilter"], "bare value");
  EXPECT_EQ(r["snmp"]["trapoid"], "a#b");
  EXPECT_EQ(r["http"]["listen"], "");
  EXPECT_EQ(r["internalstatus"]["endpoint"], "multi\nline");
  EXPECT_EQ(r["exported"], "1");
  EXPECT_EQ(r["tabbed"], "2");
}

TEST(DotenvReader, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"A=1\nB \"x\"\n", "line 2: expected KEY=value"},
      {"A=1\n=2\n", "line 2: expected KEY=value"},
      {"A=1\nB=\"open\nstill open\n", "line 2: quoted value is not closed"},
      {"A='x' trailing\n", "line 1: unexpected text after the closing quote"},
      {"A$=1\n", "line 1: expected KEY=value"},
      {"A..B=1\n", "line 1: empty part in key \"a..b\""},
  };
  for (const auto& c : cases) {
    auto t = parseConfig(c.text, "dotenv");
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().text(), c.want);
  }
}

}  // namespace
}  // namespace relvane::platform::config
