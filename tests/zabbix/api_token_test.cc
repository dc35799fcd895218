// Connections with an API token, across the server versions that have them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/log.h"
#include "support/captured_log.h"
#include "support/fake_zabbix.h"
#include "support/sample_triggers.h"
#include "zabbix/conn.h"

namespace relvane::zabbix {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeTrigger;
using testsupport::FakeZabbix;
using testsupport::atVersion;
using testsupport::oneTaggedTrigger;
using State = FakeZabbix::APITokenState;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kTimeout = std::chrono::seconds(20);
const std::string kToken = "4f1c0de5a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c";

struct VersionCase {
  const char* version;
  bool tokenInBody;  // below 6.4: "auth" member; from 6.4: Bearer header
};

class TokenVersionTest : public ::testing::TestWithParam<VersionCase> {};

// The token is used as it is: no login, the version read carries nothing,
// every other call carries the token where that version wants it.
TEST_P(TokenVersionTest, NoLoginAndTokenPlacement) {
  const VersionCase& vc = GetParam();
  FakeZabbix fake(atVersion(vc.version));
  fake.setTriggers(oneTaggedTrigger());
  fake.setAPIToken(kToken);
  auto conn = Connection::NewTokenConnection(fake.url(), kToken, kTimeout);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE((*conn)->usesAPIToken());
  EXPECT_EQ((*conn)->ZBXVersion(), vc.version);
  for (int i = 0; i < 2; ++i) {
    auto triggers = (*conn)->GetOIDSuffixTriggers();
    ASSERT_TRUE(triggers) << triggers.error().text();
    ASSERT_EQ(triggers->size(), 1u);
  }
  EXPECT_EQ(fake.calls("user.login"), 0);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u + 2 * 2);  // the version, then per list its ids and one page
  EXPECT_EQ(reqs[0].method, "apiinfo.version");
  EXPECT_FALSE(reqs[0].auth);
  EXPECT_FALSE(reqs[0].hasHeader("authorization"));
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    if (vc.tokenInBody) {
      EXPECT_EQ(reqs[i].auth, kToken);
      EXPECT_FALSE(reqs[i].hasHeader("authorization"));
    } else {
      EXPECT_FALSE(reqs[i].auth);
      EXPECT_EQ(reqs[i].header("authorization"), "Bearer " + kToken);
    }
  }
}

// A refused token fails the call at once (nothing to log in with), each
// distinct refusal is logged once, and the token works again as soon as the
// server accepts it.
TEST_P(TokenVersionTest, RefusedTokenFailsWithoutRetryAndLogsOnce) {
  const VersionCase& vc = GetParam();
  FakeZabbix fake(atVersion(vc.version));
  fake.setTriggers(oneTaggedTrigger());
  fake.setAPIToken(kToken, State::kDisabled);
  auto made = Connection::NewTokenConnection(fake.url(), kToken, kTimeout);
  ASSERT_TRUE(made) << made.error().text();
  auto& conn = *made;
  testing::CapturedLog log;

  struct Step {
    State state;
    std::string wantError;
  } steps[] = {
      {State::kDisabled, "Zabbix api error code: -32602, data: Not authorized., message: Invalid params."},
      {State::kExpired, "Zabbix api error code: -32500, data: API token expired., message: Application error."},
  };
  for (const auto& st : steps) {
    fake.setAPIToken(kToken, st.state);
    for (int i = 0; i < 3; ++i) {
      fake.clearRecords();
      auto r = conn->GetOIDSuffixTriggers();
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), HasSubstr(st.wantError));
      EXPECT_EQ(fake.requests().size(), 1u) << "one request per call, no retry";
    }
    EXPECT_EQ(log.count(st.wantError), 1u) << st.wantError;
  }
  // A token the server does not know is "Not authorized." as well; one of
  // another form answers as an ended session: no login either way.
  FakeZabbix other(atVersion(vc.version));
  for (const std::string& t : {std::string(64, 'a'), std::string("0123abcd")}) {
    auto unknown = Connection::NewTokenConnection(other.url(), t, kTimeout);
    ASSERT_TRUE(unknown);
    for (int i = 0; i < 2; ++i) EXPECT_FALSE((*unknown)->GetOIDSuffixTriggers());
  }
  EXPECT_EQ(other.calls("user.login"), 0);
  EXPECT_EQ(other.calls("trigger.get"), 4);
  EXPECT_EQ(log.count("re-login"), 1u);
  EXPECT_EQ(log.count("Not authorized."), 2u);  // once per connection

  fake.setAPIToken(kToken, State::kActive);
  EXPECT_TRUE(conn->GetOIDSuffixTriggers());
  EXPECT_EQ(fake.calls("user.login"), 0);
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    EXPECT_THAT(l, HasSubstr("Zabbix refused the API token: "));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, TokenVersionTest,
                         ::testing::Values(VersionCase{"5.4.0", true}, VersionCase{"6.0.14", true},
                                           VersionCase{"6.2.0", true}, VersionCase{"6.4.0", false},
                                           VersionCase{"7.0.22", false}, VersionCase{"7.2.0", false},
                                           VersionCase{"7.4.0", false}),
                         [](const auto& info) {
                           std::string n = info.param.version;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(TokenConnection, CreationErrors) {
  FakeZabbix fake(atVersion("7.0.22"));
  auto empty = Connection::NewTokenConnection(fake.url(), "", kTimeout);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "failed to use the Zabbix API token: the token is empty");
  EXPECT_EQ(fake.requests().size(), 0u);

  auto down = Connection::NewTokenConnection("http://127.0.0.1:1/api_jsonrpc.php", kToken, 2s);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().text(), StartsWith("failed to get Zabbix Api version: "));
  EXPECT_EQ(down.error().text().find(kToken), std::string::npos);
}

// Servers before 5.4 have no API tokens: the token is an unknown session
// there, and still nothing logs in.
TEST(TokenConnection, ServerWithoutAPITokens) {
  FakeZabbix fake(atVersion("5.2.0"));
  fake.setAPIToken(kToken);
  auto conn = Connection::NewTokenConnection(fake.url(), kToken, kTimeout);
  ASSERT_TRUE(conn);
  auto r = (*conn)->GetOIDSuffixTriggers();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Session terminated, re-login, please."));
  EXPECT_EQ(fake.calls("user.login"), 0);
}

}  // namespace
}  // namespace relvane::zabbix
