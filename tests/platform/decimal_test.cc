#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace relvane::platform {
namespace {

// A result as the table spells it: the value, "syntax" or "range".
template <typename T>
std::string shown(const Decimal<T>& r) {
  if (r) return std::to_string(*r);
  return r.error() == DecimalFault::kRange ? "range" : "syntax";
}

TEST(Decimal, EveryRuleOverTheSameInputs) {
  struct Case {
    std::string in;
    std::string signed64, truncated, unsigned32, unsigned64, json;
  };
  const std::string S = "syntax", R = "range";
  const Case cases[] = {
      {"0", "0", "0", "0", "0", "0"},
      {"7", "7", "7", "7", "7", "7"},
      {"007", "7", "7", "7", "7", S},
      {"00000000000000000000000001", "1", "1", "1", "1", S},
      {"+7", "7", "7", S, S, S},
      {"-7", "-7", "-7", S, S, "-7"},
      {"-0", "0", "0", S, S, "0"},
      {"-00", "0", "0", S, S, S},
      {"-07", "-7", "-7", S, S, S},
      // empty, signs alone or doubled
      {"", S, S, S, S, S},
      {"+", S, S, S, S, S},
      {"-", S, S, S, S, S},
      {"++1", S, S, S, S, S},
      {"+-1", S, S, S, S, S},
      {"--1", S, S, S, S, S},
      // blanks anywhere
      {" 7", S, S, S, S, S},
      {"7 ", S, S, S, S, S},
      {"\t7", S, S, S, S, S},
      {"7\n", S, S, S, S, S},
      {"1 000", S, S, S, S, S},
      {"- 7", S, S, S, S, S},
      // other notations
      {"0x10", S, S, S, S, S},
      {"1e3", S, S, S, S, S},
      {"1_000", S, S, S, S, S},
      {"\xEF\xBC\x91", S, S, S, S, S},  // a full-width digit one
      // fractions: only the truncating rule takes them, and only with digits
      {"1.5", S, "1", S, S, S},
      {"-1.9", S, "-1", S, S, S},
      {"+0.99", S, "0", S, S, S},
      {"7.00000000000000000000000000009", S, "7", S, S, S},
      {"1.", S, S, S, S, S},
      {".5", S, S, S, S, S},
      {"-.5", S, S, S, S, S},
      {"1.5x", S, S, S, S, S},
      {"1.2.3", S, S, S, S, S},
      {"1.-2", S, S, S, S, S},
      // 32 bits
      {"4294967295", "4294967295", "4294967295", "4294967295", "4294967295", "4294967295"},
      {"4294967296", "4294967296", "4294967296", R, "4294967296", "4294967296"},
      {"004294967295", "4294967295", "4294967295", "4294967295", "4294967295", S},
      // 64 bits
      {"9223372036854775807", "9223372036854775807", "9223372036854775807", R, "9223372036854775807",
       "9223372036854775807"},
      {"9223372036854775808", R, R, R, "9223372036854775808", R},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808", S, S, "-9223372036854775808"},
      {"-9223372036854775809", R, R, S, S, R},
      {"9223372036854775807.9", S, "9223372036854775807", S, S, S},
      {"-9223372036854775808.9", S, "-9223372036854775808", S, S, S},
      {"9223372036854775808.0", S, R, S, S, S},
      {"18446744073709551615", R, R, R, "18446744073709551615", R},
      {"18446744073709551616", R, R, R, R, R},
      {"99999999999999999999", R, R, R, R, R},
      // a bad character outweighs a value too large
      {"99999999999999999999x", S, S, S, S, S},
      {"-99999999999999999999x", S, S, S, S, S},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(parseSignedDecimal(c.in)), c.signed64) << '"' << c.in << '"';
    EXPECT_EQ(shown(parseTruncatedDecimal(c.in)), c.truncated) << '"' << c.in << '"';
    EXPECT_EQ(shown(parseUnsignedDecimal32(c.in)), c.unsigned32) << '"' << c.in << '"';
    EXPECT_EQ(shown(parseUnsignedDecimal64(c.in)), c.unsigned64) << '"' << c.in << '"';
    EXPECT_EQ(shown(parseJSONInteger(c.in)), c.json) << '"' << c.in << '"';
  }
}

TEST(Decimal, Reasons) {
  EXPECT_EQ(reason(DecimalFault::kSyntax), "invalid syntax");
  EXPECT_EQ(reason(DecimalFault::kRange), "value out of range");
}

}  // namespace
}  // namespace relvane::platform
