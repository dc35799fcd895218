// Kept-alive connections to Zabbix: calls one after another share one TCP
// connection, so a call costs one round trip and not a handshake as well,
// also when each call runs on a thread made for it; concurrent calls each
// have one of their own and never queue for one.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fake_zabbix.h"
#include "zabbix/conn.h"

namespace relvane::zabbix {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeTrigger;
using testsupport::FakeZabbix;

FakeTrigger trigger(std::string id) {
  FakeTrigger t;
  t.triggerid = std::move(id);
  t.description = "T";
  t.tags = {{"OIDSuffix", "1"}};
  return t;
}

TEST(KeepAlive, CallsOfOneThreadShareOneConnection) {
  FakeZabbix fake;
  fake.setTriggers({trigger("1"), trigger("2")});
  // A thread of its own, so no connection of another test's calls is reused.
  std::thread([&] {
    auto c = Connection::NewConnection(fake.url(), "Admin", "zabbix", 10s);
    ASSERT_TRUE(c) << c.error().text();
    for (int i = 0; i < 20; ++i) {
      auto r = (*c)->GetTriggersByIDs({"1", "2"}, false);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->size(), 2u);
    }
  }).join();
  // The version, the login and 20 queries.
  EXPECT_EQ(fake.calls("trigger.get"), 20);
  EXPECT_EQ(fake.accepted(), 1);
}

TEST(KeepAlive, AThreadMadeForOneCallReusesTheConnection) {
  FakeZabbix fake;
  fake.setTriggers({trigger("1")});
  auto c = Connection::NewConnection(fake.url(), "Admin", "zabbix", 10s);
  ASSERT_TRUE(c) << c.error().text();
  for (int i = 0; i < 10; ++i) {
    std::thread([&] {
      auto r = (*c)->GetTriggersByIDs({"1"}, false);
      EXPECT_TRUE(r) << r.error().text();
    }).join();
  }
  EXPECT_EQ(fake.calls("trigger.get"), 10);
  EXPECT_EQ(fake.accepted(), 1);
}

TEST(KeepAlive, ConcurrentCallersEachHaveOne) {
  FakeZabbix fake;
  fake.setTriggers({trigger("1")});
  auto c = Connection::NewConnection(fake.url(), "Admin", "zabbix", 10s);
  ASSERT_TRUE(c) << c.error().text();
  constexpr int kThreads = 3;
  // Each answer waits until all three calls are at the server at once.
  fake.setRendezvous("trigger.get", kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto r = (*c)->GetTriggersByIDs({"1"}, false);
      EXPECT_TRUE(r) << r.error().text();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(fake.rendezvousMet());
  EXPECT_EQ(fake.accepted(), kThreads);  // the login's connection is one of them
  // Afterwards one after another: no new connection.
  fake.setRendezvous("trigger.get", 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE((*c)->GetTriggersByIDs({"1"}, false));
  EXPECT_EQ(fake.accepted(), kThreads);
}

}  // namespace
}  // namespace relvane::zabbix
