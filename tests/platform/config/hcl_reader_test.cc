#include <gtest/gtest.h>

#include "platform/config/readers.h"

namespace relvane::platform::config {
namespace {

TEST(HCLReader, RealWorldFile) {
  const char* text = R"(# relvane.hcl
CacheLifeTime = 7
/* block comment
   over lines */
ZabbixAPI {
  Endpoint = "http://zabbix.example.org/api_jsonrpc.php" // trailing comment
  User     = "monitor"
  Timeout  = 2.5
}
SNMP {
  BaseOID = "1.3.6.1.4.1.3043.7.55"
  ProblemHideAck = true
  OIDGroups = [
    { name = "servers", baseoid = "1.3.6.1.4.1.3043.7.56" },
    {
      Name: "network"
      BaseOID: "1.3.6.1.4.1.3043.7.57"
    },
  ]
  Hostgroups {
    CountUnknown = false
    Groups = []
  }
}
SNMP {
  TrapTimer = -250
}
label "one" "two" {
  x = null
}
ProblemText = <<EOT
first
  second
EOT
Indented = <<-EOT
    alpha
      beta
    EOT
Escapes = "tab\tquote\"\u00e9\U0001F600 ${not.expanded}"
list = [1, 2.5e3, "three", [true], {a = 1}]
)";
  auto t = parseConfig(text, "hcl");
  ASSERT_TRUE(t) << t.error().text();
  const Tree& r = *t;
  EXPECT_EQ(r["cachelifetime"], 7);
  EXPECT_EQ(r["zabbixapi"]["endpoint"], "http://zabbix.example.org/api_jsonrpc.php");
  EXPECT_EQ(r["zabbixapi"]["timeout"], 2.5);
  EXPECT_EQ(r["snmp"]["baseoid"], "1.3.6.1.4.1.3043.7.55");
  EXPECT_EQ(r["snmp"]["problemhideack"], true);
  EXPECT_EQ(r["snmp"]["traptimer"], -250);  // the second SNMP block merged in
  ASSERT_EQ(r["snmp"]["oidgroups"].size(), 2u);
  EXPECT_EQ(r["snmp"]["oidgroups"][1]["baseoid"], "1.3.6.1.4.1.3043.7.57");
  EXPECT_EQ(r["snmp"]["hostgroups"]["groups"], Tree::array());
  EXPECT_TRUE(r["label"]["one"]["two"]["x"].is_null());
  EXPECT_EQ(r["problemtext"], "first\n  second\n");
  EXPECT_EQ(r["indented"], "alpha\n  beta\n");
  EXPECT_EQ(r["escapes"], "tab\tquote\"\xC3\xA9\xF0\x9F\x98\x80 ${not.expanded}");
  EXPECT_EQ(r["list"].dump(), R"([1,2500.0,"three",[true],{"a":1}])");
}

TEST(HCLReader, Errors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"a = 1\nb = \"open\n", "line 2: string is not closed"},
      {"a {\n  b = 1\n", "line 3: missing closing }"},
      {"a = 1\n}\n", "line 2: unexpected }"},
      {"a = [1, 2\nb = 3", "line 2: expected , or ] in list"},
      {"a = 1 2\n", "line 1: unexpected text after the value of \"a\""},
      {"a\n= 1\n", "line 1: expected = or { after \"a\""},
      {"a = var.x\n", "line 1: a value must be a quoted string, a number, true, false, null, a list or an object"},
      {"a = <<EOF\nno end\n", "line 1: heredoc EOF is not closed"},
      {"x = 1\n/* open", "line 2: comment /* is not closed"},
      {"a = \"\\q\"", "line 1: unknown escape \\q"},
      {"a = \"\\uD800\"", "line 1: \\u escape is not a character"},
      {"a =\n", "line 1: missing value"},
      {"a = 1e999\n", "line 1: number 1e999 is out of range"},
      {std::string(5000, '[') , "line 1: expected a key"},
      {"a = " + std::string(5000, '['), "line 1: nesting deeper than 64 levels"},
      {"a b c\n", "line 1: expected = or { after \"a\""},
  };
  for (const auto& c : cases) {
    auto t = parseConfig(c.text, "hcl");
    ASSERT_FALSE(t) << c.text.substr(0, 40);
    EXPECT_EQ(t.error().text(), c.want);
  }
}

TEST(HCLReader, DeepBlocksAreBounded) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "a {\n";
  auto t = parseConfig(text, "tfvars");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "line 65: nesting deeper than 64 levels");
}

}  // namespace
}  // namespace relvane::platform::config
