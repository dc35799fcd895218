// JSON, TOML, YAML and INI come from libraries; these tests pin down what the
// loader builds on: kinds of values, case folding, and errors with a line.
#include <gtest/gtest.h>

#include "platform/config/readers.h"

namespace relvane::platform::config {
namespace {

TEST(LibraryReaders, KindsOfValues) {
  auto json = parseConfig(R"({"A": {"B": 2.9, "C": "60", "D": true, "L": [{"Name": "x"}]}})", "json");
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(json->dump(), R"({"a":{"b":2.9,"c":"60","d":true,"l":[{"name":"x"}]}})");

  auto toml = parseConfig("[A]\nB = 2.9\nC = \"60\"\nD = true\nE = 1979-05-27\n[[A.L]]\nName = \"x\"\n", "toml");
  ASSERT_TRUE(toml) << toml.error().text();
  EXPECT_EQ(toml->dump(), R"({"a":{"b":2.9,"c":"60","d":true,"e":"1979-05-27","l":[{"name":"x"}]}})");

  auto yaml = parseConfig(
      "A:\n  B: 2.9\n  C: \"60\"\n  D: true\n  E: yes\n  F: ~\n  G: 0x10\n  H: -7\n  I: '1.5'\n"
      "  L:\n    - Name: x\n",
      "yaml");
  ASSERT_TRUE(yaml) << yaml.error().text();
  EXPECT_EQ(yaml->dump(),
            R"({"a":{"b":2.9,"c":"60","d":true,"e":"yes","f":null,"g":16,"h":-7,"i":"1.5","l":[{"name":"x"}]}})");

  // INI holds text; sections and dotted keys nest; indentation means nothing.
  auto ini = parseConfig(
      "; comment\n# comment\ntop = 1\n[ SNMP ]\n  BaseOID = 1.2.3 ; inline comment\n  TrapOID = \"1.2\"\n"
      "[SNMP.Hostgroups]\nCountUnknown: true\nGroups.1.Name = g\n",
      "ini");
  ASSERT_TRUE(ini) << ini.error().text();
  EXPECT_EQ(ini->dump(),
            R"({"snmp":{"baseoid":"1.2.3","hostgroups":{"countunknown":"true","groups":{"1":{"name":"g"}}},"trapoid":"1.2"},"top":"1"})");
}

TEST(LibraryReaders, YAMLMergeKeysAndEmptyFile) {
  auto y = parseConfig("base: &b\n  x: 1\n  y: 2\nderived:\n  <<: *b\n  y: 3\n", "yml");
  ASSERT_TRUE(y) << y.error().text();
  EXPECT_EQ((*y)["derived"].dump(), R"({"x":1,"y":3})");
  auto empty = parseConfig("", "yaml");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "{}");
}

TEST(LibraryReaders, KeysDifferingOnlyInCaseAreAmbiguous) {
  auto t = parseConfig(R"({"SNMP": {"BaseOID": "1"}, "snmp": {}})", "json");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "key \"snmp\" is given twice in different letter case");
}

TEST(LibraryReaders, MalformedInputNamesTheLine) {
  struct Case {
    std::string type;
    std::string text;
    std::string want;
  } cases[] = {
      {"json", "{\n  \"a\": 1,\n  \"b\": }\n",
       "line 3, column 8: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"json", "{\"secret\": \"abc", "line 1, column 16: syntax error while parsing value - invalid string: missing closing quote"},
      {"json", "[1, 2]", "the top level is not a set of keys"},
      {"json", std::string(100000, '[') + std::string(100000, ']'), "nesting deeper than 64 levels"},
      {"json", "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}", "nesting deeper than 64 levels"},
      {"toml", "a = 1\nb = \n", "line 2, column 5: Error while parsing key-value pair: expected value, saw '\\n'"},
      {"toml", "[a]\nx = 1\n[a]\n", "line 3, column 1: Error while parsing table header: cannot redefine existing table 'a'"},
      {"yaml", "a: 1\nb: [1, 2\n", "line 3, column 1: end of sequence flow not found"},
      {"yaml", "a: 1\n- b\n", "line 2, column 1: end of map not found"},
      {"yaml", "just text\n", "line 1: the top level is not a map of keys"},
      {"yaml", "a: " + std::string(3000, '['), "nesting deeper than 64 levels"},
      {"yaml", "? [a]\n: 1\n", "line 1: a key must be a plain value, not a list or a map"},
      {"ini", "[SNMP]\nBaseOID = 1\nnot a key line\n", "line 3: expected [section] or key = value"},
      {"ini", "[SNMP\nx = 1\n", "line 1: expected [section] or key = value"},
      {"ini", "[a..b]\nx = 1\n", "line 1: section [a..b]: empty part in key \"a..b\""},
      {"ini", "a = 1\n[ok]\n.b = 2\nbad line\n", "line 3: empty part in key \".b\""},
      {"ini", "x = " + std::string(300, 'v') + "\n", "line 1: line longer than 199 bytes"},
  };
  for (const auto& c : cases) {
    auto t = parseConfig(c.text, c.type);
    ASSERT_FALSE(t) << c.type << ": " << c.text.substr(0, 40);
    EXPECT_EQ(t.error().text(), c.want) << c.type;
  }
}

TEST(LibraryReaders, YAMLAliasBombIsRefused) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (int i = 0; i < 9; ++i) {
    std::string name = "l" + std::to_string(i);
    text += name + ": &" + name + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
    prev = name;
  }
  auto t = parseConfig(text, "yaml");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "more than 1000000 values (aliases expanding?)");
}

}  // namespace
}  // namespace relvane::platform::config
