#include "zabbix/pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relvane::zabbix {
namespace {

std::vector<std::string> idsUpTo(int n) {
  std::vector<std::string> ids;
  for (int i = 1; i <= n; ++i) ids.push_back(std::to_string(i * 10));
  return ids;
}

std::vector<std::string> idsOf(const std::vector<Trigger>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.TriggerID);
  return out;
}

// A server that answers each page in reverse, leaves out the ids in
// `deleted` and records the pages it was asked for.
struct PageServer {
  std::vector<std::string> deleted;
  std::mutex mu;
  std::vector<std::vector<std::string>> asked;

  Result<std::vector<Trigger>> operator()(std::vector<std::string> ids) {
    {
      std::lock_guard lock(mu);
      asked.push_back(ids);
    }
    std::vector<Trigger> out;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      if (std::find(deleted.begin(), deleted.end(), *it) != deleted.end()) continue;
      Trigger t;
      t.TriggerID = *it;
      out.push_back(t);
    }
    return out;
  }
};

TEST(ReadInPages, RecordsComeInTheOrderOfTheIds) {
  struct Case {
    int ids;
    std::size_t pageSize;
    std::size_t pages;
  };
  const Case cases[] = {{0, 3, 0}, {1, 3, 1}, {3, 3, 1}, {4, 3, 2}, {10, 3, 4}, {10, 0, 1}, {10, 100, 1}};
  for (const auto& c : cases) {
    PageServer server;
    auto ids = idsUpTo(c.ids);
    auto got = readInPages(ids, c.pageSize, [&](std::vector<std::string> page) { return server(std::move(page)); });
    ASSERT_TRUE(got) << c.ids << "/" << c.pageSize;
    EXPECT_EQ(idsOf(*got), ids) << c.ids << "/" << c.pageSize;
    EXPECT_EQ(server.asked.size(), c.pages) << c.ids << "/" << c.pageSize;
    for (const auto& page : server.asked) {
      EXPECT_FALSE(page.empty());  // an empty id list would ask for every trigger
      if (c.pageSize > 0) {
        EXPECT_LE(page.size(), c.pageSize);
      }
    }
  }
}

TEST(ReadInPages, IdsTheServerNoLongerHasAreLeftOut) {
  PageServer server;
  server.deleted = {"20", "70"};
  auto ids = idsUpTo(8);
  auto got = readInPages(ids, 3, [&](std::vector<std::string> page) { return server(std::move(page)); });
  ASSERT_TRUE(got);
  EXPECT_EQ(idsOf(*got), (std::vector<std::string>{"10", "30", "40", "50", "60", "80"}));
}

TEST(ReadInPages, AFailedPageFailsTheReadAndStopsIt) {
  auto ids = idsUpTo(40);  // ten pages of four; the third fails
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
  auto got = readInPages(ids, 4, [&](std::vector<std::string> page) -> Result<std::vector<Trigger>> {
    ++calls;
    if (page.front() == "90") {
      failing = true;
      return failf("page from {} timed out", page.front());
    }
    // The page taken beside the failing one is still in flight when the
    // failure is recorded: hold it until then, as a slower call would be.
    if (std::stoi(page.front()) > 90) {
      while (!failing.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::vector<Trigger>{};
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "page from 90 timed out");
  // Pages 1 and 2 were read and page 3 failed; only the page then in
  // flight follows it, and no page is asked for after the failure.
  EXPECT_LE(calls.load(), 4);
}

TEST(ReadInPages, OfTwoFailedPagesTheEarlierOneIsReported) {
  auto ids = idsUpTo(4);
  // Both pages are in flight together; the second fails first.
  std::atomic<int> waiting{0};
  auto got = readInPages(ids, 2, [&](std::vector<std::string> page) -> Result<std::vector<Trigger>> {
    ++waiting;
    while (waiting.load() < 2) std::this_thread::yield();
    if (page.front() == "10") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return failf("page from {} failed", page.front());
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "page from 10 failed");
}

TEST(ReadInPages, AtMostTwoPagesAreInFlight) {
  auto ids = idsUpTo(60);
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  auto got = readInPages(ids, 5, [&](std::vector<std::string>) -> Result<std::vector<Trigger>> {
    int now = ++inFlight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inFlight;
    return std::vector<Trigger>{};
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(most.load(), kPagesInFlight);
}

}  // namespace
}  // namespace relvane::zabbix
