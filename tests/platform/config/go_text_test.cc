#include <gtest/gtest.h>

#include <limits>

#include "platform/config/go_text.h"

namespace relvane::platform::config {
namespace {

TEST(GoText, PlainForm) {
  struct Case {
    Tree value;
    const char* want;
  } cases[] = {
      {nullptr, "<nil>"},
      {true, "true"},
      {60, "60"},
      {-3, "-3"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {2.9, "2.9"},
      {60.0, "60"},
      {100000.0, "100000"},
      {1000000.0, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {" text <x> ", " text <x> "},
      {Tree::parse(R"({"name":"a","baseoid":"1.2"})"), "map[baseoid:1.2 name:a]"},
      {Tree::parse(R"([1,"b",[],{}])"), "[1 b [] map[]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(c.value), c.want) << c.value.dump();
}

TEST(GoText, Quote) {
  EXPECT_EQ(goQuote("relvane"), "\"relvane\"");
  EXPECT_EQ(goQuote("[/tmp/a b /etc/zabbix]"), "\"[/tmp/a b /etc/zabbix]\"");
  EXPECT_EQ(goQuote("q\"\\\n\t\x01\x7f caf\xC3\xA9 \xff"), "\"q\\\"\\\\\\n\\t\\x01\\x7f caf\xC3\xA9 \\xff\"");
}

}  // namespace
}  // namespace relvane::platform::config
