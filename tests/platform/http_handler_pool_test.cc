#include "platform/http_handler_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace relvane::platform {
namespace {

using namespace std::chrono_literals;

// Jobs that block until the test lets them go, noting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, maxRunning = 0, done = 0;
  std::vector<int> order;
  bool open = false;

  std::function<void()> job(int id) {
    return [this, id] {
      std::unique_lock l(mu);
      ++running;
      maxRunning = std::max(maxRunning, running);
      order.push_back(id);
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    };
  }
  bool awaitRunning(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return running >= n; });
  }
  bool awaitDone(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return done >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// At most maxThreads run at once; the others wait their turn, in order,
// and every job runs.
TEST(HandlerPool, BoundedAndInOrder) {
  struct Case {
    std::size_t maxThreads;
    int jobs;
  };
  for (const auto& c : std::vector<Case>{{1, 4}, {2, 5}, {4, 4}, {0, 3}}) {
    SCOPED_TRACE(c.maxThreads);
    Gate gate;
    const int bound = static_cast<int>(std::max<std::size_t>(c.maxThreads, 1));
    {
      HandlerPool pool(c.maxThreads);
      EXPECT_EQ(pool.maxThreads(), static_cast<std::size_t>(bound));
      for (int i = 0; i < c.jobs; ++i) pool.run(gate.job(i));
      ASSERT_TRUE(gate.awaitRunning(std::min(bound, c.jobs)));
      EXPECT_EQ(pool.threads(), static_cast<std::size_t>(std::min(bound, c.jobs)));
      {
        std::lock_guard l(gate.mu);
        EXPECT_EQ(gate.done, 0);
      }
      gate.release();
      ASSERT_TRUE(gate.awaitDone(c.jobs));
      pool.awaitIdle();
      EXPECT_EQ(pool.threads(), 0u);
    }
    EXPECT_EQ(gate.maxRunning, std::min(bound, c.jobs));
    // With one thread the queue is strictly in order.
    if (bound == 1) {
      std::vector<int> inOrder;
      for (int i = 0; i < c.jobs; ++i) inOrder.push_back(i);
      EXPECT_EQ(gate.order, inOrder);
    }
  }
}

// A job is destroyed before the worker takes the next one: what it holds
// (the server's hold on its I/O loop) is let go as soon as it ran.
TEST(HandlerPool, AJobIsDestroyedBeforeTheNext) {
  HandlerPool pool(1);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::mutex mu;
  std::condition_variable cv;
  bool secondRan = false;
  bool firstGoneBeforeSecond = false;
  pool.run([held = std::move(held)] { ++*held; });
  pool.run([&] {
    std::lock_guard l(mu);
    firstGoneBeforeSecond = watch.expired();
    secondRan = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return secondRan; }));
  }
  EXPECT_TRUE(firstGoneBeforeSecond);
  pool.awaitIdle();
}

// The destructor waits for a job still running.
TEST(HandlerPool, DestructorWaitsForRunningJobs) {
  Gate gate;
  auto pool = std::make_unique<HandlerPool>(2);
  pool->run(gate.job(0));
  ASSERT_TRUE(gate.awaitRunning(1));
  // The job ends while (or before) the destructor waits; either way it has
  // ended when the destructor returns.
  std::thread releaser([&] { gate.release(); });
  pool.reset();
  releaser.join();
  std::lock_guard l(gate.mu);
  EXPECT_EQ(gate.done, 1);
}

}  // namespace
}  // namespace relvane::platform
