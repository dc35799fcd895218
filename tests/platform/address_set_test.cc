#include "platform/address_set.h"

#include <gtest/gtest.h>

namespace relvane::platform {
namespace {

TEST(AddressSet, Matches) {
  struct Case {
    std::vector<std::string> entries;
    std::string address;
    bool want;
  };
  const Case cases[] = {
      // IPv4: one address, blocks, the prefix bounds.
      {{"192.0.2.7"}, "192.0.2.7", true},
      {{"192.0.2.7"}, "192.0.2.8", false},
      {{"192.0.2.7/32"}, "192.0.2.7", true},
      {{"192.0.2.7/32"}, "192.0.2.6", false},
      {{"10.0.0.0/8"}, "10.255.255.255", true},
      {{"10.0.0.0/8"}, "11.0.0.0", false},
      {{"172.16.0.0/12"}, "172.31.0.1", true},
      {{"172.16.0.0/12"}, "172.32.0.1", false},
      {{"192.0.2.128/25"}, "192.0.2.127", false},
      {{"192.0.2.128/25"}, "192.0.2.200", true},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      // An IPv4 entry covers the mapped form a dual-stack socket reports,
      // and an IPv4 /0 covers no native IPv6 address.
      {{"192.0.2.0/24"}, "::ffff:192.0.2.9", true},
      {{"192.0.2.0/24"}, "::ffff:192.0.3.9", false},
      {{"0.0.0.0/0"}, "2001:db8::1", false},
      // A mapped IPv6 entry covers the plain IPv4 address.
      {{"::ffff:192.0.2.0/120"}, "192.0.2.9", true},
      // IPv6: one address, blocks, the prefix bounds, zones ignored.
      {{"2001:db8::1"}, "2001:db8::1", true},
      {{"2001:db8::1"}, "2001:0db8:0:0::1", true},
      {{"2001:db8::1/128"}, "2001:db8::2", false},
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"2001:db8::/32"}, "2001:db9::1", false},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false},
      {{"fe80::/10"}, "fe80::1%eth0", true},
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "192.0.2.1", true},
      {{"::1"}, "127.0.0.1", false},
      // Several entries: any one.
      {{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}, "192.0.2.7", true},
      {{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}, "2001:db8::5", true},
      {{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}, "192.0.2.8", false},
      // What is not an address matches nothing.
      {{"0.0.0.0/0", "::/0"}, "", false},
      {{"0.0.0.0/0", "::/0"}, "@", false},
      {{"0.0.0.0/0", "::/0"}, "localhost", false},
      {{}, "192.0.2.7", false},
  };
  for (const auto& c : cases) {
    auto set = AddressSet::parse(c.entries);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->contains(c.address), c.want) << c.address << " in " << ::testing::PrintToString(c.entries);
  }
}

TEST(AddressSet, RefusesBadEntries) {
  struct Case {
    std::string entry;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {" 192.0.2.7 ", ""},
      {"0.0.0.0/0", ""},
      {"::/0", ""},
      {"2001:db8::/128", ""},
      {"", "\"\" is not an IPv4 or IPv6 address or CIDR block"},
      {"zabbix.example.org", "\"zabbix.example.org\" is not an IPv4 or IPv6 address or CIDR block"},
      {"192.0.2", "\"192.0.2\" is not an IPv4 or IPv6 address or CIDR block"},
      {"192.0.2.256", "\"192.0.2.256\" is not an IPv4 or IPv6 address or CIDR block"},
      {"192.0.2.07", "\"192.0.2.07\" is not an IPv4 or IPv6 address or CIDR block"},
      {"[::1]", "\"[::1]\" is not an IPv4 or IPv6 address or CIDR block"},
      {"fe80::1%eth0", "\"fe80::1%eth0\" is not an IPv4 or IPv6 address or CIDR block"},
      {"192.0.2.7:3000", "\"192.0.2.7:3000\" is not an IPv4 or IPv6 address or CIDR block"},
      {"10.0.0.0/", "\"10.0.0.0/\": the prefix length must be a number from 0 to 32"},
      {"10.0.0.0/33", "\"10.0.0.0/33\": the prefix length must be a number from 0 to 32"},
      {"10.0.0.0/-1", "\"10.0.0.0/-1\": the prefix length must be a number from 0 to 32"},
      {"10.0.0.0/08", "\"10.0.0.0/08\": the prefix length must be a number from 0 to 32"},
      {"10.0.0.0/8/8", "\"10.0.0.0/8/8\": the prefix length must be a number from 0 to 32"},
      {"2001:db8::/129", "\"2001:db8::/129\": the prefix length must be a number from 0 to 128"},
      {"10.0.0.1/8",
       "\"10.0.0.1/8\": the address has bits set past the /8 prefix (a block starts at its first address)"},
      {"192.0.2.129/25",
       "\"192.0.2.129/25\": the address has bits set past the /25 prefix (a block starts at its first address)"},
      {"2001:db8::1/64",
       "\"2001:db8::1/64\": the address has bits set past the /64 prefix (a block starts at its first address)"},
  };
  for (const auto& c : cases) {
    auto set = AddressSet::parse({"10.0.0.0/8", c.entry});
    EXPECT_EQ(set ? "" : set.error().text(), c.want) << c.entry;
  }
}

TEST(AddressSet, PeerHostsAndLoopback) {
  EXPECT_EQ(hostOfPeer("192.0.2.7:3000"), "192.0.2.7");
  EXPECT_EQ(hostOfPeer("[2001:db8::1]:3000"), "2001:db8::1");
  EXPECT_EQ(hostOfPeer("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(hostOfPeer("@"), "@");
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(isLoopback(a)) << a;
  for (const char* a : {"0.0.0.0", "::", "192.0.2.7", "::ffff:192.0.2.7", "128.0.0.1", "", "x"})
    EXPECT_FALSE(isLoopback(a)) << a;
}

TEST(BearerToken, HeaderForms) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"BeArEr abc", "abc"},
      {"  Bearer   abc  ", "abc"},
      {"Bearer\tabc", "abc"},
      {"Bearer \t abc\t", "abc"},
      {"Bearer a.b-c_d~e+f/g==", "a.b-c_d~e+f/g=="},
      {"", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic YWJjOmRlZg==", std::nullopt},
      {"Token abc", std::nullopt},
      {"Bearer abc def", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = bearerToken(c.header);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << "[" << c.header << "]";
  }
}

TEST(BearerToken, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals("s3cret", "s3cret"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("s3cres", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("s3cre", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("s3crett", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("", "s3cret"));
  EXPECT_FALSE(constantTimeEquals("S3CRET", "s3cret"));
  // A longer text whose start is the token is not the token.
  EXPECT_FALSE(constantTimeEquals(std::string("s3cret\0", 7), "s3cret"));
}

}  // namespace
}  // namespace relvane::platform
