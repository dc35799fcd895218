#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "support/fake_zabbix.h"
#include "support/sample_triggers.h"
#include "zabbix/conn.h"

namespace relvane::zabbix {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeFault;
using testsupport::FakeTrigger;
using testsupport::FakeZabbix;
using testsupport::atVersion;
using testsupport::oneTaggedTrigger;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kTimeout = std::chrono::seconds(20);

const char* const kEnded = "Session terminated, re-login, please.";

// pageSize 0: each list in one call, for the tests that count the calls of
// one query.
std::unique_ptr<Connection> mustConnect(FakeZabbix& fake, std::chrono::nanoseconds timeout = kTimeout,
                                        std::size_t pageSize = Connection::kDefaultPageSize) {
  auto c = Connection::NewConnection(fake.url(), "Admin", "zabbix", timeout, {}, pageSize);
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// How each server version is logged into and where the token goes.
struct VersionCase {
  const char* version;
  const char* userKey;
  bool tokenInBody;
};

class VersionModeTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionModeTest, LoginAndTokenPlacement) {
  const VersionCase& vc = GetParam();
  FakeZabbix fake(atVersion(vc.version));
  fake.setTriggers(oneTaggedTrigger());
  auto conn = mustConnect(fake);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ZBXVersion(), vc.version);
  auto triggers = conn->GetOIDSuffixTriggers();
  ASSERT_TRUE(triggers) << triggers.error().text();
  ASSERT_EQ(triggers->size(), 1u);
  EXPECT_EQ((*triggers)[0].Description, "Disk full on srv");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);  // the version, the login, the list's ids and its one page
  const auto& ver = reqs[0];
  const auto& login = reqs[1];
  const auto& query = reqs[2];
  // The version read and the login never carry a token in any form.
  EXPECT_EQ(ver.body, fmt::format(R"({{"jsonrpc":"2.0","method":"apiinfo.version","params":[],"id":{}}})", ver.id));
  EXPECT_EQ(login.body, fmt::format(R"({{"jsonrpc":"2.0","method":"user.login","params":{{"password":"zabbix","{}":"Admin"}},"id":{}}})",
                                    vc.userKey, ver.id + 1));
  for (const auto& r : {ver, login}) {
    EXPECT_FALSE(r.auth) << r.method;
    EXPECT_FALSE(r.hasHeader("authorization")) << r.method;
  }
  EXPECT_EQ(query.id, ver.id + 2);
  const std::string token = fake.issuedTokens().at(0);
  if (vc.tokenInBody) {
    EXPECT_EQ(query.auth, token);
    EXPECT_FALSE(query.hasHeader("authorization"));
    EXPECT_THAT(query.body, StartsWith(R"({"jsonrpc":"2.0","method":"trigger.get","auth":")" + token + R"(","params":{)"));
  } else {
    EXPECT_FALSE(query.auth);
    EXPECT_EQ(query.header("authorization"), "Bearer " + token);
    EXPECT_THAT(query.body, StartsWith(R"({"jsonrpc":"2.0","method":"trigger.get","params":{)"));
  }
  for (const auto& r : reqs) EXPECT_EQ(r.header("content-type"), "application/json-rpc");
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionModeTest,
                         ::testing::Values(VersionCase{"5.4.0", "user", true},
                                           VersionCase{"6.0.0", "username", true},
                                           VersionCase{"6.2.0", "username", true},
                                           VersionCase{"6.4.0", "username", false},
                                           VersionCase{"6.4", "username", false},
                                           VersionCase{"7.2.0", "username", false},
                                           VersionCase{"5.4.0beta1", "user", true},  // not semver
                                           VersionCase{"unknown", "user", true}),
                         [](const auto& info) {
                           std::string n = info.param.version;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Ids come from one process-wide counter starting at 1; checked in a fresh
// process so that no earlier test has taken ids.
TEST(ConnectionDeathTest, FirstRequestIdsAreOneAndTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeZabbix fake(atVersion("6.0.0"));
        auto c = Connection::NewConnection(fake.url(), "Admin", "zabbix", kTimeout);
        auto reqs = fake.requests();
        bool ok = c && reqs.size() == 2 && reqs[0].id == 1 && reqs[1].id == 2;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ConnectionTest, CreationErrors) {
  int port = closedPort();
  std::string refusedURL = fmt::format("http://127.0.0.1:{}/api_jsonrpc.php", port);
  auto refused = Connection::NewConnection(refusedURL, "Admin", "zabbix", kTimeout);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(),
              StartsWith("failed to get Zabbix Api version: failed to read response: failed to send request: Post \"" +
                         refusedURL + "\": "));

  auto malformed = Connection::NewConnection("http://[::1/api", "Admin", "zabbix", kTimeout);
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().text(),
              StartsWith("failed to get Zabbix Api version: failed to read response: failed to create request: "));

  auto scheme = Connection::NewConnection("file:///etc/passwd", "Admin", "zabbix", kTimeout);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(),
            "failed to get Zabbix Api version: failed to read response: failed to send request: Post "
            "\"file:///etc/passwd\": unsupported protocol scheme \"file\"");

  // A password in the url never shows in an error text.
  auto secret = Connection::NewConnection(fmt::format("http://u:s3cret@127.0.0.1:{}/x", port), "Admin", "zabbix", kTimeout);
  ASSERT_FALSE(secret);
  EXPECT_THAT(secret.error().text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(secret.error().text(), HasSubstr("u:xxxxx@127.0.0.1"));

  FakeZabbix fake(atVersion("6.4.0"));
  fake.failNext("apiinfo.version", FakeFault::Raw(500, "text/html", "<html><body>Internal Server Error</body></html>"));
  auto html = Connection::NewConnection(fake.url(), "Admin", "zabbix", kTimeout);
  ASSERT_FALSE(html);
  EXPECT_THAT(html.error().text(),
              StartsWith("failed to get Zabbix Api version: failed to unmarshal response, status code: 500. err "));

  auto badPassword = Connection::NewConnection(fake.url(), "Admin", "wrong", kTimeout);
  ASSERT_FALSE(badPassword);
  EXPECT_EQ(badPassword.error().text(),
            "failed to get Zabbix Api Authentication token: failed to handle response, status code: 200, err: "
            "Zabbix api error code: -32500, data: Incorrect user name or password or account is temporarily "
            "blocked., message: Application error.");
  EXPECT_THAT(badPassword.error().text(), Not(HasSubstr("wrong")));

  fake.failNext("user.login", FakeFault::Raw(502, "text/html", "<html>Bad Gateway</html>"));
  auto loginHTML = Connection::NewConnection(fake.url(), "Admin", "zabbix", kTimeout);
  ASSERT_FALSE(loginHTML);
  EXPECT_THAT(loginHTML.error().text(),
              StartsWith("failed to get Zabbix Api Authentication token: failed to unmarshal response, status code: 502. err "));
}

// The fake refuses the wrong login member and "auth" where real servers do,
// so a client that chose wrongly would fail here.
TEST(ConnectionTest, FakeEnforcesVersionRules) {
  FakeZabbix fake(atVersion("7.2.0"));
  auto conn = mustConnect(fake);
  ASSERT_TRUE(conn);
  fake.setVersion("6.0.0");  // the client still believes 7.2: Bearer is ignored
  auto r = conn->GetOIDSuffixTriggers();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Not authorised."));

  FakeZabbix old(atVersion("5.4.0"));
  auto oldConn = mustConnect(old);
  ASSERT_TRUE(oldConn);
  old.setVersion("7.2.0");  // "auth" in the body is refused
  r = oldConn->GetOIDSuffixTriggers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to handle response, status code: 200, err: Zabbix api error code: -32600, data: Invalid "
            "parameter \"/\": unexpected parameter \"auth\"., message: Invalid request.");
}

TEST(ConnectionTest, QueryErrorTexts) {
  FakeZabbix fake(atVersion("6.4.0"));
  fake.setTriggers(oneTaggedTrigger());
  auto conn = mustConnect(fake, kTimeout, 0);
  ASSERT_TRUE(conn);

  fake.failNext("trigger.get", FakeFault::Raw(500, "text/html", "<html>oops</html>"));
  auto html = conn->GetOIDSuffixTriggers();
  ASSERT_FALSE(html);
  EXPECT_THAT(html.error().text(), StartsWith("failed to unmarshal response: "));

  fake.failNext("trigger.get", FakeFault::Error(-32500, "Application error.", "No results were found.", 500));
  auto apiErr = conn->GetOIDSuffixTriggers();
  ASSERT_FALSE(apiErr);
  EXPECT_EQ(apiErr.error().text(),
            "failed to handle response, status code: 500, err: Zabbix api error code: -32500, data: No results "
            "were found., message: Application error.");

  // Status 500 with a valid result is a success.
  fake.failNext("trigger.get", FakeFault::Raw(500, "application/json", R"({"jsonrpc":"2.0","result":[{"triggerid":"7"}],"id":1})"));
  auto ok500 = conn->GetOIDSuffixTriggers();
  ASSERT_TRUE(ok500) << ok500.error().text();
  ASSERT_EQ(ok500->size(), 1u);
  EXPECT_EQ((*ok500)[0].TriggerID, "7");

  fake.failNext("trigger.get", FakeFault::Raw(200, "application/json",
                                              R"({"result":[{"triggerid":"7"}],"error":{"code":0,"message":"","data":""}})"));
  auto code0 = conn->GetOIDSuffixTriggers();
  ASSERT_TRUE(code0);
  EXPECT_EQ(code0->size(), 1u);

  fake.failNext("trigger.get", FakeFault::Raw(200, "application/json", R"({"jsonrpc":"2.0","id":9})"));
  auto empty = conn->GetOIDSuffixTriggers();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  fake.failNext("trigger.get", FakeFault::Raw(200, "application/json", R"({"result":[{"triggerid":"7","priority":4}]})"));
  auto bare = conn->GetOIDSuffixTriggers();
  ASSERT_FALSE(bare);
  EXPECT_THAT(bare.error().text(), StartsWith("failed to unmarshal response: result[0]: priority: "));

  // The connection stays usable after every failure.
  auto after = conn->GetOIDSuffixTriggers();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->size(), 1u);
  EXPECT_EQ(fake.calls("user.login"), 1);
}

// What callers act on is the kind, never the text: a search that matched
// nothing is kNotFound for the host-group queries only (a tagged-trigger
// query saying so is a failure of the build, retried), a server not reached
// is kUnavailable. The texts stay the server's.
TEST(ConnectionTest, ErrorKinds) {
  FakeZabbix fake(atVersion("6.4.0"));
  fake.setTriggers(oneTaggedTrigger());
  auto conn = mustConnect(fake, kTimeout, 0);
  ASSERT_TRUE(conn);
  const auto noResults = FakeFault::Error(-32602, "Invalid params.", "No results were found matching the given search.");
  struct Case {
    const char* name;
    const char* method;
    FakeFault fault;
    std::function<Status()> query;
    ErrorKind kind;
  };
  auto outcome = [](auto r) -> Status {
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  auto hostgroups = [&] { return outcome(conn->GetHostgroups({"Linux servers"})); };
  auto groupTriggers = [&] { return outcome(conn->GetHostGroupTriggers(false, "", "Linux servers")); };
  auto tagged = [&] { return outcome(conn->GetOIDSuffixTriggers()); };
  auto byID = [&] { return outcome(conn->GetTriggerByID("100", false)); };
  const Case cases[] = {
      {"host groups, nothing matched", "hostgroup.get", noResults, hostgroups, ErrorKind::kNotFound},
      {"host groups, said in the message", "hostgroup.get",
       FakeFault::Error(-32500, "No results were found.", "", 500), hostgroups, ErrorKind::kNotFound},
      {"host groups, another error", "hostgroup.get", FakeFault::Error(-32500, "Application error.", "DB down"),
       hostgroups, ErrorKind::kGeneric},
      {"host groups, not JSON", "hostgroup.get", FakeFault::Raw(500, "text/html", "<html>No results were found</html>"),
       hostgroups, ErrorKind::kGeneric},
      {"group triggers, nothing matched", "trigger.get", noResults, groupTriggers, ErrorKind::kNotFound},
      {"group triggers, another error", "trigger.get", FakeFault::Error(-32500, "Application error.", "DB down"),
       groupTriggers, ErrorKind::kGeneric},
      {"tagged triggers, nothing matched", "trigger.get", noResults, tagged, ErrorKind::kGeneric},
      {"trigger by id, nothing matched", "trigger.get", noResults, byID, ErrorKind::kGeneric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.failNext(c.method, c.fault);
    auto st = c.query();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), c.kind) << st.error().text();
    if (c.fault.kind == FakeFault::Kind::kError) {
      EXPECT_THAT(st.error().text(), StartsWith("failed to handle response, status code: "));
    }
  }

  const std::string refusedURL = fmt::format("http://127.0.0.1:{}/api_jsonrpc.php", closedPort());
  auto refused = Connection::NewConnection(refusedURL, "Admin", "zabbix", kTimeout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
  auto unconnected = Connection::Unconnected(refusedURL, "Admin", "zabbix", kTimeout);
  auto notYet = unconnected->GetOIDSuffixTriggers();
  ASSERT_FALSE(notYet);
  EXPECT_EQ(notYet.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(notYet.error().text(), Connection::kNotConnected);
  // A refused login stays refused; it is no outage.
  auto badPassword = Connection::NewConnection(fake.url(), "Admin", "wrong", kTimeout);
  ASSERT_FALSE(badPassword);
  EXPECT_NE(badPassword.error().kind(), ErrorKind::kUnavailable);
}

TEST(ConnectionTest, TimeLimitCoversTheWholeExchange) {
  FakeZabbix fake(atVersion("7.2.0"));
  auto conn = mustConnect(fake, std::chrono::milliseconds(300));
  ASSERT_TRUE(conn);

  fake.failNext("trigger.get", FakeFault::Stall());
  auto stalled = conn->GetOIDSuffixTriggers();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::kTimeout);
  EXPECT_THAT(stalled.error().text(), StartsWith("failed to read response: failed to send request: Post \"" + fake.url() + "\": "));
  EXPECT_THAT(stalled.error().text(), HasSubstr("timed out"));

  fake.failNext("trigger.get", FakeFault::StallBody());
  auto midBody = conn->GetOIDSuffixTriggers();
  ASSERT_FALSE(midBody);
  EXPECT_EQ(midBody.error().kind(), ErrorKind::kTimeout);
  EXPECT_THAT(midBody.error().text(), StartsWith("failed to read response: failed to read response body: "));
  fake.releaseStalls();

  auto after = conn->GetOIDSuffixTriggers();
  EXPECT_TRUE(after) << after.error().text();

  // The version read at creation is held to the same limit.
  FakeZabbix stall(atVersion("7.2.0"));
  stall.failNext("apiinfo.version", FakeFault::Stall());
  auto c = Connection::NewConnection(stall.url(), "Admin", "zabbix", std::chrono::milliseconds(300));
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), StartsWith("failed to get Zabbix Api version: failed to read response: failed to send request: "));
}

TEST(ReloginTest, EndedSessionLogsInAndRepeats) {
  for (const char* v : {"5.4.0", "6.4.0"}) {
    FakeZabbix fake(atVersion(v));
    fake.setTriggers(oneTaggedTrigger());
    auto conn = mustConnect(fake, kTimeout, 0);
    ASSERT_TRUE(conn);
    fake.endSessions();
    fake.clearRecords();
    auto r = conn->GetOIDSuffixTriggers();
    ASSERT_TRUE(r) << v << ": " << r.error().text();
    EXPECT_EQ(r->size(), 1u);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u) << v;
    EXPECT_EQ(reqs[0].method, "trigger.get");
    EXPECT_EQ(reqs[1].method, "user.login");
    EXPECT_EQ(reqs[2].method, "trigger.get");
    EXPECT_EQ(reqs[2].params, reqs[0].params);
    EXPECT_EQ(reqs[1].id, reqs[0].id + 1);
    EXPECT_EQ(reqs[2].id, reqs[0].id + 2);
    const std::string fresh = fake.issuedTokens().back();
    if (std::string(v) == "5.4.0") EXPECT_EQ(reqs[2].auth, fresh);
    else EXPECT_EQ(reqs[2].header("authorization"), "Bearer " + fresh);
  }
}

TEST(ReloginTest, OnlyTheEndedSessionErrorLogsIn) {
  FakeZabbix fake(atVersion("6.0.0"));
  auto conn = mustConnect(fake);
  ASSERT_TRUE(conn);
  fake.failNext("trigger.get", FakeFault::Error(-32602, "Invalid params.", "Invalid parameter \"/limit\"."));
  auto other = conn->GetOIDSuffixTriggers();
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().text(), HasSubstr("data: Invalid parameter \"/limit\"."));
  fake.failNext("trigger.get", FakeFault::Error(-32500, "Application error.", kEnded));
  auto otherCode = conn->GetOIDSuffixTriggers();
  ASSERT_FALSE(otherCode);
  EXPECT_THAT(otherCode.error().text(), HasSubstr("code: -32500"));
  EXPECT_EQ(fake.calls("user.login"), 1);
}

TEST(ReloginTest, BoundedWhenEverySessionEnds) {
  FakeZabbix fake(atVersion("7.2.0"));
  auto conn = mustConnect(fake);
  ASSERT_TRUE(conn);
  fake.setSessionsEndImmediately(true);
  fake.clearRecords();
  auto r = conn->GetHostgroups({"Linux servers"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to handle response, status code: 200, err: Zabbix api error code: -32602, data: Session "
            "terminated, re-login, please., message: Invalid params.");
  EXPECT_EQ(fake.calls("user.login"), Connection::kMaxRelogins);
  EXPECT_EQ(fake.calls("hostgroup.get"), Connection::kMaxRelogins + 1);

  // Sessions that last again: the same connection recovers on the next call.
  fake.setSessionsEndImmediately(false);
  auto again = conn->GetHostgroups({"Linux servers"});
  EXPECT_TRUE(again) << again.error().text();
}

TEST(ReloginTest, FailedLoginKeepsTheOldToken) {
  FakeZabbix fake(atVersion("6.2.0"));
  auto conn = mustConnect(fake);
  ASSERT_TRUE(conn);
  const std::string first = fake.issuedTokens().at(0);
  fake.failNext("trigger.get", FakeFault::EndedSession());
  fake.failNext("user.login", FakeFault::Error(-32500, "Application error.", "Login name or password is incorrect."));
  auto r = conn->GetTriggerByID("1", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to get Zabbix Api Authentication token: failed to handle response, status code: 200, err: "
            "Zabbix api error code: -32500, data: Login name or password is incorrect., message: Application error.");
  EXPECT_EQ(r.error().kind(), ErrorKind::kGeneric);
  fake.clearRecords();
  (void)conn->GetTriggerByID("1", false);
  auto reqs = fake.requests("trigger.get");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].auth, first);
}

// Queries from many threads are in flight together: the fake holds every
// answer until all of them have arrived.
TEST(ConcurrencyTest, PostsAreNotSerialised) {
  constexpr int kThreads = 4;
  FakeZabbix fake(atVersion("7.2.0"));
  fake.setTriggers(oneTaggedTrigger());
  auto conn = mustConnect(fake);
  ASSERT_TRUE(conn);
  fake.setRendezvous("trigger.get", kThreads);
  std::vector<std::thread> threads;
  std::vector<int> sizes(kThreads, -1);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = conn->GetOIDSuffixTriggers();
      sizes[i] = r ? static_cast<int>(r->size()) : -1;
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(fake.rendezvousMet());
  for (int s : sizes) EXPECT_EQ(s, 1);
  // Every request got its own id.
  std::set<std::int64_t> ids;
  for (const auto& r : fake.requests()) ids.insert(r.id);
  EXPECT_EQ(ids.size(), fake.requests().size());
}

TEST(ConcurrencyTest, SimultaneousEndedSessions) {
  constexpr int kThreads = 4;
  FakeZabbix fake(atVersion("6.4.0"));
  fake.setTriggers(oneTaggedTrigger());
  auto conn = mustConnect(fake);
  ASSERT_TRUE(conn);
  fake.endSessions();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (conn->GetOIDSuffixTriggers()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * 5);
  EXPECT_GE(fake.calls("user.login"), 2);
}

}  // namespace
}  // namespace relvane::zabbix

namespace relvane::zabbix {
namespace {

// Callers that meet the end of one session together share one login instead
// of each logging in: the fake holds their requests until all have arrived
// with the ended token.
TEST(ConcurrencyTest, ConcurrentCallersOnAnEndedSessionShareOneLogin) {
  constexpr int kThreads = 8;
  FakeZabbix fake(atVersion("6.4.0"));
  fake.setTriggers(oneTaggedTrigger());
  auto conn = mustConnect(fake, kTimeout, 0);
  ASSERT_TRUE(conn);
  fake.endSessions();
  fake.clearRecords();
  fake.setRendezvous("trigger.get", kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      if (conn->GetOIDSuffixTriggers()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(fake.rendezvousMet());
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(fake.calls("user.login"), 1);
  EXPECT_EQ(fake.calls("trigger.get"), 2 * kThreads);
}

// A login that fails is not repeated by every caller that waited for it:
// they all get its error. The first login stalls until the others had time
// to meet the ended session too.
TEST(ConcurrencyTest, ConcurrentCallersShareAFailedLogin) {
  constexpr int kThreads = 6;
  FakeZabbix fake(atVersion("7.2.0"));
  fake.setTriggers(oneTaggedTrigger());
  auto conn = mustConnect(fake);
  ASSERT_TRUE(conn);
  fake.endSessions();
  fake.clearRecords();
  fake.setRendezvous("trigger.get", kThreads);
  fake.failNext("user.login", FakeFault::Stall());
  // The HTTP client may send a request again on a fresh connection when a
  // reused one closes unanswered: that one fails too.
  fake.failNext("user.login", FakeFault::Raw(500, "text/html", "<html>Internal Server Error</html>"), kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = conn->GetOIDSuffixTriggers();
      errors[i] = r ? "ok" : r.error().text();
    });
  // Without sharing, the other callers would log in (and succeed) meanwhile.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fake.calls("user.login") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  deadline = std::chrono::steady_clock::now() + 1s;
  while (fake.calls("user.login") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  fake.releaseStalls();
  for (auto& t : threads) t.join();
  int failed = 0;
  for (const auto& e : errors)
    if (e.starts_with("failed to get Zabbix Api Authentication token: ")) ++failed;
  // One login (sent twice at most); a caller descheduled for longer than the
  // window may log in on its own.
  EXPECT_LE(fake.calls("user.login"), 3);
  EXPECT_GE(failed, kThreads - 1) << ::testing::PrintToString(errors);
}

}  // namespace
}  // namespace relvane::zabbix
