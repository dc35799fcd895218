// Kept-alive connections to Zabbix: a thread's calls share one TCP
// connection, so a call costs one round trip and not a handshake as well,
// and each calling thread keeps its own (concurrent calls never queue for
// one).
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

TEST(KeepAlive, EachCallingThreadKeepsItsOwn) {
  FakeZabbix fake;
  fake.setTriggers({trigger("1")});
  std::unique_ptr<Connection> conn;
  std::thread([&] {
    auto c = Connection::NewConnection(fake.url(), "Admin", "zabbix", 10s);
    ASSERT_TRUE(c) << c.error().text();
    conn = std::move(*c);
  }).join();
  ASSERT_TRUE(conn);
  constexpr int kThreads = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = conn->GetTriggersByIDs({"1"}, false);
        EXPECT_TRUE(r) << r.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.calls("trigger.get"), kThreads * 10);
  // The thread that logged in, and one per calling thread.
  EXPECT_EQ(fake.accepted(), 1 + kThreads);
}

}  // namespace
}  // namespace relvane::zabbix
