#include "platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace relvane::platform {
namespace {

TEST(Channel, RendezvousSenderWaitsForTaker) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.send(7);
    sent = true;
  });
  // The sender cannot finish before someone takes the value.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.receive(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, RendezvousTrySendNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.trySend(1));
  EXPECT_FALSE(ch.receiveFor(std::chrono::milliseconds(1)).has_value());
}

TEST(Channel, CapacityOneHoldsOneAndDropsTheRest) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_FALSE(ch.trySend(2));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_TRUE(ch.trySend(3));
  EXPECT_EQ(ch.receiveFor(std::chrono::milliseconds(1)).value(), 3);
}

TEST(Channel, ManyProducersNothingLost) {
  Channel<int> ch(0);
  constexpr int kPer = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) ch.send(1);
    });
  int sum = 0;
  for (int i = 0; i < 4 * kPer; ++i) sum += ch.receive();
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4 * kPer);
}

}  // namespace
}  // namespace relvane::platform
