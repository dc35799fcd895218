#include "platform/url_query.h"

#include <gtest/gtest.h>

#include "platform/client_address.h"

namespace relvane::platform {
namespace {

TEST(ParseQuery, ValuesAndErrors) {
  QueryValues v;
  ASSERT_TRUE(parseQuery("triggerid=42&a=x+y&a=%2Fz&empty=&flag", v).has_value());
  EXPECT_EQ(v["triggerid"], std::vector<std::string>{"42"});
  EXPECT_EQ(v["a"], (std::vector<std::string>{"x y", "/z"}));
  EXPECT_EQ(v["empty"], std::vector<std::string>{""});
  EXPECT_EQ(v["flag"], std::vector<std::string>{""});

  struct Case {
    const char* query;
    const char* error;
  };
  const Case bad[] = {
      {"triggerid=%zz", "invalid URL escape \"%zz\""},
      {"triggerid=1%", "invalid URL escape \"%\""},
      {"triggerid=1%4", "invalid URL escape \"%4\""},
      {"a=1;b=2", "invalid semicolon separator in query"},
  };
  for (const auto& c : bad) {
    QueryValues out;
    auto st = parseQuery(c.query, out);
    ASSERT_FALSE(st.has_value()) << c.query;
    EXPECT_EQ(st.error().text(), c.error);
  }
  // Good pairs around a bad one are still taken.
  QueryValues mixed;
  EXPECT_FALSE(parseQuery("a=1&b=%zz&c=3", mixed).has_value());
  EXPECT_EQ(mixed.count("a"), 1u);
  EXPECT_EQ(mixed.count("c"), 1u);
}

TEST(ClientAddress, ForwardingRules) {
  struct Case {
    const char* realIP;
    const char* forwarded;
    const char* remote;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "127.0.0.1:5000", "127.0.0.1"},
      {"", "", "[::1]:5000", "::1"},
      {"", "10.0.0.1, 8.8.8.8, 9.9.9.9", "127.0.0.1:1", "8.8.8.8"},
      {"1.2.3.4", "192.168.1.1, 172.16.5.5", "127.0.0.1:1", "1.2.3.4"},
      {"", "127.0.0.1", "127.0.0.1:1", ""},
      {"", " 2001:db8::1 ", "127.0.0.1:1", "2001:db8::1"},
      {"", "fe80::1, fc00::2, ::1, 169.254.1.1", "127.0.0.1:1", ""},
      {"", "not-an-ip, 172.32.0.1", "127.0.0.1:1", "172.32.0.1"},
      {"5.6.7.8", "", "127.0.0.1:1", "5.6.7.8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clientAddress(c.realIP, c.forwarded, c.remote), c.want) << c.forwarded;
}

}  // namespace
TEST(WithoutUserInfo, TheCredentialsAreLeftOut) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://zbx/api_jsonrpc.php", "http://zbx/api_jsonrpc.php"},
      {"https://user:secret@zbx:8443/api_jsonrpc.php", "https://zbx:8443/api_jsonrpc.php"},
      {"http://user@zbx/", "http://zbx/"},
      {"http://a@b@zbx/x?y=@", "http://zbx/x?y=@"},
      {"http://zbx/path@x", "http://zbx/path@x"},
      {"http://zbx?q=a@b", "http://zbx?q=a@b"},
      {"user:pw@zbx/x", "zbx/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserInfo(c.in), c.want) << c.in;
}

}  // namespace relvane::platform
