/*
 * Drives FailureEpisode through failed() and succeeded() and checks what each call reports for
 * logging. The interval given to the constructor steers the repeats: one hour keeps them quiet,
 * zero turns the next one into a summary. Durations in messages are checked separately.
 */
#include "platform/failure_episode.h"

#include <gtest/gtest.h>

namespace relvane::platform {
namespace {

using namespace std::chrono_literals;
using Say = FailureEpisode::Say;

TEST(FailureEpisode, FirstInFullThenQuietThenOneRecovery) {
  FailureEpisode e(1h);
  EXPECT_FALSE(e.succeeded());  // nothing to recover from
  auto first = e.failed();
  EXPECT_EQ(first.say, Say::kFirst);
  EXPECT_TRUE(e.lastInFull());
  for (int i = 2; i <= 4; ++i) {
    auto f = e.failed();
    EXPECT_EQ(f.say, Say::kNothing);
    EXPECT_EQ(f.failures, static_cast<std::uint64_t>(i));
    EXPECT_FALSE(e.lastInFull());
  }
  auto r = e.succeeded();
  ASSERT_TRUE(r);
  // The first failure and the three quiet ones: 1 + 3.
  EXPECT_EQ(r->failures, 4u);
  EXPECT_FALSE(e.succeeded());
  EXPECT_EQ(e.failed().say, Say::kFirst);  // a new episode
}

TEST(FailureEpisode, SummaryWhenItsTimeHasCome) {
  FailureEpisode e(0ns);  // every repeat is due a summary
  EXPECT_EQ(e.failed().say, Say::kFirst);
  auto f = e.failed();
  EXPECT_EQ(f.say, Say::kSummary);
  EXPECT_EQ(f.unlogged, 1u);
  EXPECT_FALSE(e.lastInFull());
}

TEST(FailureEpisode, ShortDurations) {
  EXPECT_EQ(shortDuration(0s), "0s");
  EXPECT_EQ(shortDuration(59s), "59s");
  // 4 * 60 + 5, with seconds padded to two digits.
  EXPECT_EQ(shortDuration(245s), "4m05s");
  EXPECT_EQ(shortDuration(3720s), "1h02m");
}

}  // namespace
}  // namespace relvane::platform
