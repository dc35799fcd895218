#include "relvane/values/answer_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "relvane/values/handler_context.h"
#include "relvane/values/hostgroup_values.h"
#include "relvane/values/trigger_values.h"

namespace relvane {
namespace {

using namespace std::chrono_literals;

// A Zabbix that hangs until let go.
class Hang {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Until n calls hang, within a bound: on a loaded machine a worker may
  // begin its call only after the caller stopped waiting for it.
  bool waitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int waiting_ = 0;
};

// Lets the hang go when a case ends early, before the calls are waited for.
struct ReleaseAtEnd {
  Hang& hang;
  ~ReleaseAtEnd() { hang.release(); }
};

// Short, so a case costs little; nothing here depends on how long it is.
constexpr auto kDeadline = 50ms;

TEST(AnswerDeadline, ACallInTimeGivesItsResult) {
  AnswerDeadline d(10s);
  std::function<Result<int>()> work = [] { return Result<int>(7); };
  auto r = d.call<int>("1.1", "t1", work);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  std::function<Result<int>()> failing = [] { return Result<int>(fail(Error("refused"))); };
  auto e = d.call<int>("1.2", "t1", failing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "refused");  // the call's own error, not a time-out
}

TEST(AnswerDeadline, AHungCallIsAnErrorAtTheDeadlineAndGoesOn) {
  Hang hang;
  std::atomic<int> finished = 0;
  {
    AnswerDeadline d(kDeadline);
    ReleaseAtEnd guard{hang};
    std::function<Result<int>()> work = [&] {
      hang.wait();
      ++finished;
      return Result<int>(1);
    };
    auto r = d.call<int>("1.1", "t1", work);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
    EXPECT_EQ(r.error().text(), "no answer within the answer deadline of 0.05s");
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(d.inFlight(), 1u);
    hang.release();
  }  // waits for the call
  EXPECT_EQ(finished, 1);
}

TEST(AnswerDeadline, ASecondAskJoinsTheCallInFlight) {
  Hang hang;
  std::atomic<int> calls = 0;
  AnswerDeadline d(kDeadline);
  ReleaseAtEnd guard{hang};
  std::function<Result<int>()> work = [&] {
    ++calls;
    hang.wait();
    return Result<int>(1);
  };
  EXPECT_FALSE(d.call<int>("1.1", "t1", work));
  EXPECT_FALSE(d.call<int>("1.2", "t1", work));  // a resend or another manager
  EXPECT_EQ(d.inFlight(), 1u);
  EXPECT_TRUE(hang.waitForWaiting(1));
  EXPECT_EQ(calls, 1);
  // Another key is another call.
  EXPECT_FALSE(d.call<int>("1.3", "t2", work));
  EXPECT_EQ(d.inFlight(), 2u);
  EXPECT_TRUE(hang.waitForWaiting(2));
  EXPECT_EQ(calls, 2);
  hang.release();
}

TEST(AnswerDeadline, CallsInFlightAreBounded) {
  Hang hang;
  std::atomic<int> calls = 0;
  AnswerDeadline d(kDeadline, 2);
  ReleaseAtEnd guard{hang};
  std::function<Result<int>()> work = [&] {
    ++calls;
    hang.wait();
    return Result<int>(1);
  };
  EXPECT_FALSE(d.call<int>("1.1", "t1", work));
  EXPECT_FALSE(d.call<int>("1.2", "t2", work));
  auto r = d.call<int>("1.3", "t3", work);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "2 Zabbix calls in flight already");  // at its deadline
  EXPECT_EQ(d.inFlight(), 2u);
  EXPECT_TRUE(hang.waitForWaiting(2));
  EXPECT_EQ(calls, 2);
  hang.release();
}

// A call beyond the bound waits for one in flight to end rather than
// failing at once: a burst against a Zabbix that answers is served.
TEST(AnswerDeadline, ACallAtTheBoundTakesTheFirstFreeSlot) {
  Hang hang;
  AnswerDeadline d(10s, 1);
  ReleaseAtEnd guard{hang};
  std::function<Result<int>()> slow = [&] {
    hang.wait();
    return Result<int>(1);
  };
  auto first = d.begin<int>("", "t1", slow);
  std::atomic<bool> answered = false;
  Result<int> second = fail(Error("not run"));
  std::thread t([&] {
    std::function<Result<int>()> quick = [] { return Result<int>(2); };
    second = d.call<int>("", "t2", quick);
    answered = true;
  });
  while (hang.waiting() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(answered) << "waits while the one slot is taken";
  hang.release();
  t.join();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, 2);
  ASSERT_TRUE(first.get());
}

TEST(AnswerDeadline, OneRequestSharesOneDeadline) {
  Hang hang;
  std::atomic<int> calls = 0;
  AnswerDeadline d(kDeadline);
  ReleaseAtEnd guard{hang};
  std::function<Result<int>()> work = [&] {
    ++calls;
    hang.wait();
    return Result<int>(1);
  };
  EXPECT_FALSE(d.call<int>("7.1", "t1", work));
  // The same request's next varbind: its deadline has passed, so it does
  // not wait again, but its call is made for the cache.
  std::function<Result<int>()> quick = [&] { return Result<int>(2); };
  auto r = d.call<int>("7.1", "t2", [&] {
    hang.wait();
    return Result<int>(2);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  // A new request has a deadline of its own. Once Zabbix answers again, so
  // that no overdue call shortens it to an eighth: that short wait is no
  // time for a worker to start on a loaded machine.
  hang.release();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (d.inFlight() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  auto fresh = d.call<int>("7.2", "t3", quick);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(*fresh, 2);
  EXPECT_EQ(calls, 1);
}

// Requests of one session queue behind one another: while Zabbix hangs
// they must not each wait the whole deadline.
TEST(AnswerDeadline, WhileACallIsOverdueOthersWaitAnEighth) {
  Hang hang;
  AnswerDeadline d(800ms);
  ReleaseAtEnd guard{hang};
  std::function<Result<int>()> work = [&] {
    hang.wait();
    return Result<int>(1);
  };
  EXPECT_FALSE(d.call<int>("1.1", "t1", work));  // now overdue
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.call<int>("1.2", "t2", work));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
  // A call that answers within the short wait still gives its result.
  std::function<Result<int>()> quick = [] { return Result<int>(3); };
  auto r = d.call<int>("1.3", "t3", quick);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
}

TEST(AnswerDeadline, ZeroWaitsForTheCallOnTheCallersThread) {
  AnswerDeadline d(0s);
  const auto me = std::this_thread::get_id();
  std::function<Result<bool>()> work = [&] { return Result<bool>(std::this_thread::get_id() == me); };
  auto r = d.call<bool>("1.1", "t1", work);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

// The calls run on workers kept for the next ones: one after another they
// take one thread, and hung ones never more threads than the bound.
TEST(AnswerDeadline, WorkersAreReusedAndBounded) {
  Hang hang;
  AnswerDeadline d(10s, 3);
  AnswerDeadline bounded(kDeadline, 3);
  ReleaseAtEnd guard{hang};
  std::thread::id first;
  for (int i = 0; i < 20; ++i) {
    std::function<Result<std::thread::id>()> work = [] { return Result<std::thread::id>(std::this_thread::get_id()); };
    auto r = d.begin<std::thread::id>("", "t" + std::to_string(i), work).get();
    ASSERT_TRUE(r);
    if (i == 0) first = *r;
    EXPECT_EQ(*r, first) << i;
  }
  EXPECT_EQ(d.workers(), 1u);
  std::function<Result<int>()> hung = [&] {
    hang.wait();
    return Result<int>(1);
  };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(bounded.call<int>("", "h" + std::to_string(i), hung));
  EXPECT_EQ(bounded.inFlight(), 3u);
  EXPECT_EQ(bounded.workers(), 3u);
  hang.release();
  while (bounded.inFlight() > 0) std::this_thread::yield();
  // Free again, the same workers take new calls.
  std::function<Result<int>()> quick = [] { return Result<int>(4); };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bounded.call<int>("", "q" + std::to_string(i), quick));
  EXPECT_EQ(bounded.workers(), 3u);
}

// A worker with nothing to do ends after its linger, and a later call
// starts one again.
TEST(AnswerDeadline, IdleWorkersEnd) {
  AnswerDeadline d(10s, 3, 20ms);
  std::function<Result<int>()> quick = [] { return Result<int>(5); };
  ASSERT_TRUE(d.call<int>("", "a", quick));
  EXPECT_EQ(d.workers(), 1u);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (d.workers() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(d.workers(), 0u);
  auto again = d.call<int>("", "b", quick);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 5);
}

// Two calls begun before either is waited for run side by side, each
// within the one deadline; a call past it is a time-out at get().
TEST(AnswerDeadline, BegunCallsRunSideBySide) {
  AnswerDeadline d(10s);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each finishes only once the other has started.
  std::function<Result<int>()> meet = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return arrived == 2; });
    return Result<int>(arrived);
  };
  auto a = d.begin<int>("", "a", meet);
  auto b = d.begin<int>("", "b", meet);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra + *rb, 4);

  Hang hang;
  AnswerDeadline shortly(kDeadline);
  ReleaseAtEnd guard{hang};
  std::function<Result<int>()> hung = [&] {
    hang.wait();
    return Result<int>(1);
  };
  auto late = shortly.begin<int>("", "h", hung);
  auto r = late.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
}

// The handlers with a hung Zabbix: an error at the deadline, the record in
// the query cache once Zabbix answers, and cached values meanwhile.
class HandlersWithDeadline : public ::testing::Test {
 protected:
  void TearDown() override { hang.release(); }
  zabbix::Trigger record(const std::string& id) {
    zabbix::Trigger t;
    t.TriggerID = id;
    t.Description = "Trigger " + id;
    t.Status = "0";
    return t;
  }

  Hang hang;
  std::atomic<int> triggerCalls = 0, groupCalls = 0;
  QCache queryCache{60s};
  TCache transactionCache{2};
  MappingTable table;
  HostgroupTable hostgroups;
  HandlerContext ctx{queryCache,
                     transactionCache,
                     table,
                     hostgroups,
                     false,
                     "all",
                     [this](const std::string& id) -> Result<zabbix::Trigger> {
                       ++triggerCalls;
                       hang.wait();
                       return record(id);
                     },
                     [this](bool, const std::string&, const std::string&) -> Result<std::vector<zabbix::Trigger>> {
                       ++groupCalls;
                       hang.wait();
                       return std::vector<zabbix::Trigger>{};
                     },
                     0,
                     {},
                     std::make_shared<AnswerDeadline>(kDeadline)};
};

TEST_F(HandlersWithDeadline, TriggerAnswersAnErrorThenTheLateRecord) {
  queryCache.Push("2", std::make_shared<const zabbix::Trigger>(record("2")));
  auto description = createTriggerHandler(ctx, "1", "description");
  Value v = description("1.1");
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(v.asError().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(v.asError().text(),
            "error while getting trigger '1' data from api: no answer within the answer deadline of 0.05s");
  // A cached trigger does not wait behind the hung call.
  Value cached = createTriggerHandler(ctx, "2", "description")("1.2");
  ASSERT_TRUE(cached.isText());
  EXPECT_EQ(cached.asText(), "Trigger 2");

  hang.release();
  while (ctx.answerDeadline->inFlight() > 0) std::this_thread::yield();
  Value late = description("1.3");
  ASSERT_TRUE(late.isText());
  EXPECT_EQ(late.asText(), "Trigger 1");
  EXPECT_EQ(triggerCalls, 1);  // from the cache the late answer filled
}

TEST_F(HandlersWithDeadline, HostGroupAnswersAnErrorThenTheLateCounts) {
  auto high = createHGHandler(ctx, "Linux servers", "high");
  Value v = high("1.1");
  ASSERT_TRUE(v.isError());
  EXPECT_EQ(v.asError().kind(), ErrorKind::kTimeout);
  EXPECT_FALSE(high("1.2").isGauge32());  // joins the call in flight
  EXPECT_EQ(groupCalls, 1);
  hang.release();
  while (ctx.answerDeadline->inFlight() > 0) std::this_thread::yield();
  Value late = high("1.3");
  ASSERT_TRUE(late.isGauge32());
  EXPECT_EQ(late.asGauge32(), 0u);
  EXPECT_EQ(groupCalls, 1);
}

}  // namespace
}  // namespace relvane
