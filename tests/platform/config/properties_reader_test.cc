#include <gtest/gtest.h>

#include "platform/config/readers.h"

namespace relvane::platform::config {
namespace {

TEST(PropertiesReader, RealWorldFile) {
  const char* text =
      "# relvane settings\r\n"
      "! legacy comment style\n"
      "\n"
      "   ZabbixAPI.Endpoint = http://zabbix.example.org/api_jsonrpc.php\n"
      "ZabbixAPI.User:monitor\n"
      "ZabbixAPI.Secret   s3cr=t:pw  \n"
      "SNMP.ProblemTagFilter = multi \\\n"
      "        line \\\\\n"
      "SNMP.TrapOID=\n"
      "HTTP.Listen = 127.0.0.1\\:3000\n"
      "key\\ with\\ blanks = v\n"
      "InternalStatus.Endpoint = /caf\\u00e9/\\uD83D\\uDE00\\t|\n"
      "dup = first\n"
      "DUP = second\n"
      "odd = ends in backslash \\\\\\\n"
      "  continued\n"
      "# a comment line ending in a backslash does not continue \\\n"
      "after = comment\n";
  auto t = parseConfig(text, "properties");
  ASSERT_TRUE(t) << t.error().text();
  const Tree& r = *t;
  EXPECT_EQ(r["zabbixapi"]["endpoint"], "http://zabbix.example.org/api_jsonrpc.php");
  EXPECT_EQ(r["zabbixapi"]["user"], "monitor");
  EXPECT_EQ(r["zabbixapi"]["secret"], "s3cr=t:pw  ");  // trailing blanks kept
  EXPECT_EQ(r["snmp"]["problemtagfilter"], "multi line \\");
  EXPECT_EQ(r["snmp"]["trapoid"], "");
  EXPECT_EQ(r["http"]["listen"], "127.0.0.1:3000");
  EXPECT_EQ(r["key with blanks"], "v");
  EXPECT_EQ(r["internalstatus"]["endpoint"], "/caf\xC3\xA9/\xF0\x9F\x98\x80\t|");
  EXPECT_EQ(r["dup"], "second");
  EXPECT_EQ(r["odd"], "ends in backslash \\continued");
  EXPECT_EQ(r["after"], "comment");
}

TEST(PropertiesReader, ScalarAndSectionOverlap) {
  // A later dotted key below an earlier scalar replaces it, and vice versa.
  auto t = parseConfig("SNMP = x\nSNMP.BaseOID = 1.2\nA.b = 1\nA = 2\n", "properties");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["snmp"]["baseoid"], "1.2");
  EXPECT_EQ((*t)["a"], "2");
}

TEST(PropertiesReader, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a = 1\nb = \\u12G4\n", "line 2: malformed \\uXXXX escape"},
      {"a = \\u12", "line 1: malformed \\uXXXX escape"},
      {"a = \\uD800x\n", "line 1: unpaired surrogate in \\u escape"},
      {"\n\n= value\n", "line 3: empty part in key \"\""},
      {"a..b = 1\n", "line 1: empty part in key \"a..b\""},
      {"a = 1\nb = \xff\n", "line 2: invalid UTF-8: not a text file"},
      {"a = 1\0", "line 1: NUL byte: not a text file"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    if (text == "a = 1") text.push_back('\0');
    auto t = parseConfig(text, "properties");
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().text(), c.want);
  }
}

}  // namespace
}  // namespace relvane::platform::config
