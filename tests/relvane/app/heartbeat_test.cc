#include "relvane/app/heartbeat.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/fake_clock.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FakeClock;

// One tick as the test sets it up: the daemon's figures at that moment and
// whether the send fails (with what).
struct Tick {
  std::optional<std::uint64_t> openProblems;
  bool zabbixReachable = false;
  std::int64_t lastZabbixRead = 0;
  std::optional<std::string> failure;
};

// What the heartbeat sent, and when by the clock.
struct Sent {
  Traps::Heartbeat h;
  FakeClock::time_point at;
};

// Each tick reads the figures of its own moment: the test moves them on
// between ticks, and every send carries the ones set before it, at the
// interval, and each failed send is logged once, as it was.
TEST(Heartbeat, SendsTheFiguresOfTheMomentAtTheIntervalAndLogsEachFailure) {
  const std::vector<Tick> ticks = {
      {std::nullopt, false, 0, std::nullopt},  // no problem part yet, Zabbix never read
      {3, true, 1'700'000'000, std::nullopt},
      {5, true, 1'700'000'060, "no session registered"},
      {0, false, 1'700'000'060, std::nullopt},
      {0, false, 1'700'000'060, "refused\nby snmpd"},  // control characters escaped
      {7, true, 1'700'000'180, "refused\nby snmpd"},   // the same failure again: a line again
  };
  FakeClock clock;
  CapturedLog log;
  std::mutex mu;
  std::size_t now = 0;  // the tick whose figures hold
  std::vector<Sent> sent;
  const auto start = clock.now();
  {
    Heartbeat beat(
        60s,
        [&] {
          std::lock_guard l(mu);
          StatusFigures f;
          f.openProblems = ticks[now].openProblems;
          f.zabbixReachable = ticks[now].zabbixReachable;
          f.lastZabbixRead = ticks[now].lastZabbixRead;
          f.mappedTriggers = 99;  // not a heartbeat figure
          return f;
        },
        [&](const Traps::Heartbeat& h) -> Status {
          std::lock_guard l(mu);
          sent.push_back({h, clock.now()});
          if (ticks[now].failure) return fail(Error(*ticks[now].failure));
          return {};
        },
        clock);
    for (std::size_t k = 0; k < ticks.size(); ++k) {
      ASSERT_TRUE(clock.awaitDeadline(start + (k + 1) * 60s)) << k;
      {
        std::lock_guard l(mu);
        now = k;
        EXPECT_EQ(sent.size(), k) << "nothing before the interval";
      }
      clock.advance(60s);
    }
    // The last beat is over once the ticker waits for the next one.
    ASSERT_TRUE(clock.awaitDeadline(start + (ticks.size() + 1) * 60s));
  }
  ASSERT_EQ(sent.size(), ticks.size());
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(sent[k].at, start + (k + 1) * 60s);
    EXPECT_EQ(sent[k].h.openProblems, ticks[k].openProblems);
    EXPECT_EQ(sent[k].h.zabbixReachable, ticks[k].zabbixReachable);
    EXPECT_EQ(sent[k].h.lastZabbixRead, ticks[k].lastZabbixRead);
  }
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "Error while sending heartbeat: no session registered",
                             "Error while sending heartbeat: refused\\nby snmpd",
                             "Error while sending heartbeat: refused\\nby snmpd",
                         }))
      << log.dump();
}

}  // namespace
}  // namespace relvane
