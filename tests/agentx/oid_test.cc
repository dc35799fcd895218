#include "agentx/value/oid.h"

#include <gtest/gtest.h>

namespace relvane::agentx {
namespace {

TEST(OID, ParseAndString) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: parse fails
    const char* badPart = "";
  };
  const Case cases[] = {
      {"1.3.6", "1.3.6"},
      {"0", "0"},
      {"1.3.007", "1.3.7"},
      {"4294967295", "4294967295"},
      {"4294967296", nullptr, "4294967296"},
      {"", nullptr, ""},
      {".1.3", nullptr, ""},
      {"1.3.", nullptr, ""},
      {"1..3", nullptr, ""},
      {"+7", nullptr, "+7"},
      {"-7", nullptr, "-7"},
      {"1. 3", nullptr, " 3"},
      {"1.3a", nullptr, "3a"},
  };
  for (const auto& c : cases) {
    auto oid = ParseOID(c.text);
    if (c.canonical) {
      ASSERT_TRUE(oid.has_value()) << c.text;
      EXPECT_EQ(oid->String(), c.canonical);
    } else {
      ASSERT_FALSE(oid.has_value()) << c.text;
      EXPECT_TRUE(oid.error().text().starts_with(
          std::string("could not subidentifier [") + c.badPart + "] to uint32"))
          << oid.error().text();
    }
  }
  EXPECT_EQ(ParseOID("1.3.6")->size(), 3u);
  EXPECT_EQ(OID().String(), "");
}

TEST(OID, Ordering) {
  EXPECT_LT(MustParseOID("1.3.6"), MustParseOID("1.3.6.1"));
  EXPECT_LT(MustParseOID("1.3.6.2"), MustParseOID("1.3.6.10"));
  EXPECT_EQ(MustParseOID("1.3.007"), MustParseOID("1.3.7"));
}

}  // namespace
}  // namespace relvane::agentx
