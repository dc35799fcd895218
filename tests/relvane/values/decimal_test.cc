#include "relvane/values/decimal.h"

#include <gtest/gtest.h>

#include <limits>

namespace relvane {
namespace {

TEST(Decimal, Parse) {
  struct Case {
    std::string in;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"17", true, 17},
      {"007", true, 7},
      {"+7", true, 7},
      {"-7", true, -7},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.2", false, 0},
      {"0x10", false, 0},
      {"++1", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseDecimal(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::kConversion) << c.in;
    }
  }
  EXPECT_EQ(parseDecimal("abc").error().text(), "parsing \"abc\": invalid syntax");
  EXPECT_EQ(parseDecimal("99999999999999999999").error().text(),
            "parsing \"99999999999999999999\": value out of range");
}

TEST(Decimal, Low32) {
  EXPECT_EQ(low32(5), 5);
  EXPECT_EQ(low32(-5), -5);
  EXPECT_EQ(low32(4294967297LL), 1);             // 2^32 + 1
  EXPECT_EQ(low32(2147483648LL), -2147483647 - 1);  // 2^31
  EXPECT_EQ(low32(std::numeric_limits<std::int64_t>::min()), 0);
}

}  // namespace
}  // namespace relvane
