#include "platform/http_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace relvane::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// One session on one end of a socket pair, the test on the other; the
// session's world (budget, pool, limits) is the test's to look at.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    route = [this](const HttpRequest& r, HttpResponse& w) {
      if (r.path == "/throw") throw std::runtime_error("x");
      if (r.path == "/hold") {
        std::unique_lock l(mu);
        holding = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
      }
      w.contentType = "text/plain";
      w.body = r.method + " " + r.target + " b=" + r.body + " from=" + r.remoteAddr;
    };
  }
  ~SessionTest() override {
    release();
    stopIo();
    if (fd >= 0) ::close(fd);
  }
  // Closes what is left and lets the I/O thread end.
  void stopIo() {
    if (!thread.joinable()) return;
    asio::post(io, [this] { budget.closeAll(); });
    keep.reset();
    thread.join();
    io.restart();
  }

  void start() {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fd = pair[1];
    asio::local::stream_protocol::socket s(io);
    s.assign(asio::local::stream_protocol(), pair[0]);
    asio::post(io, [this, s = std::move(s)]() mutable {
      ASSERT_TRUE(budget.admit());
      startHttpSession(ctx, std::move(s), "@");
    });
    keep.emplace(asio::make_work_guard(io));
    thread = std::thread([this] { io.run(); });
  }
  // Runs f on the I/O thread and waits for it.
  template <typename F>
  std::invoke_result_t<F> onIo(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(io, [&task] { task(); });
    return done.get();
  }
  bool send(const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the text arrived or the peer closed (10 s at most).
  std::string readUntil(const std::string& text) {
    auto until = Steady::now() + 10s;
    while (got.find(text) == std::string::npos && Steady::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::string readAll() { return readUntil(std::string(1, '\0')); }
  bool awaitHolding() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return holding; });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  HttpLimits limits;
  HttpGuard guard;
  HttpHandler route;
  ConnectionBudget budget{1};
  HandlerPool pool{2};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> timedOut{0};
  HttpSessionContext ctx{io, limits, guard, route, budget, pool, stopping, timedOut};
  std::thread thread;
  int fd = -1;
  std::string got;
  bool closed = false;
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, released = false;
};

TEST_F(SessionTest, AnswersInTurnAndKeepsTheConnection) {
  start();
  ASSERT_TRUE(send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(readUntil("from=@").ends_with("GET /a?x=1 b= from=@")) << got;
  got.clear();
  ASSERT_TRUE(send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"));
  std::string last = readAll();
  EXPECT_TRUE(last.starts_with("HTTP/1.1 200 OK\r\n")) << last;
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with("POST /b b=hi from=@")) << last;
  EXPECT_TRUE(closed);
  EXPECT_EQ(onIo([this] { return budget.open(); }), 0u);
}

TEST_F(SessionTest, AHandlerThatThrowsIsA500) {
  start();
  ASSERT_TRUE(send("GET /throw HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(readAll().starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << got;
}

// While its handler runs the session has a request in hand: a newcomer over
// the bound is refused. Idle between requests it may be displaced.
TEST_F(SessionTest, BusyWhileItsHandlerRunsDisplaceableWhenIdle) {
  start();
  ASSERT_TRUE(send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(awaitHolding());
  EXPECT_FALSE(onIo([this] { return budget.admit(); }));
  release();
  readUntil("from=@");
  EXPECT_FALSE(closed);
  // Idle once the answer is written: room is made by closing it.
  auto until = Steady::now() + 10s;
  while (onIo([this] { return budget.waitingNow(); }) == 0 && Steady::now() < until) std::this_thread::yield();
  EXPECT_TRUE(onIo([this] { return budget.admit(); }));
  readAll();
  EXPECT_TRUE(closed);
  EXPECT_EQ(budget.displaced(), 1u);
  EXPECT_EQ(budget.refused(), 1u);
  EXPECT_EQ(timedOut.load(), 0u);
}

// Each step's time limit closes the connection unanswered, never sooner
// than the limit; the request limit runs from accept for the first request
// and covers "100 Continue" and the body; the idle limit follows an answer.
TEST_F(SessionTest, TimeLimitsCloseWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::string send;
    std::chrono::milliseconds atLeast;
    bool answered;  // the first request was answered before the idle limit
  };
  const Case cases[] = {
      {"nothing sent", "", 100ms, false},
      {"half a head", "GET /a HTTP/1.1\r\nHost: h\r\n", 100ms, false},
      {"waiting for a body", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", 100ms, false},
      {"told to go on, no body", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n", 100ms, false},
      {"idle after an answer", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 300ms, true},
  };
  limits.requestTimeout = 100ms;
  limits.idleTimeout = 300ms;
  limits.writeTimeout = 100ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = Steady::now();
    start();
    ASSERT_TRUE(c.send.empty() || send(c.send));
    readAll();
    auto took = Steady::now() - t0;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, c.atLeast);
    EXPECT_EQ(got.find("200 OK") != std::string::npos, c.answered) << got;
    if (std::string(c.name).starts_with("told")) {
      EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // Beast closes the socket before the step learns of its time-out.
    for (auto until = Steady::now() + 10s; timedOut.load() == 0 && Steady::now() < until;) std::this_thread::yield();
    EXPECT_EQ(timedOut.load(), 1u);
    EXPECT_EQ(onIo([this] { return budget.open(); }), 0u);
    // The next case on a fresh pair.
    stopIo();
    ::close(fd);
    fd = -1;
    got.clear();
    closed = false;
    timedOut = 0;
  }
}

// An answer the client does not read is over the write limit.
TEST_F(SessionTest, WriteLimit) {
  limits.writeTimeout = 100ms;
  route = [](const HttpRequest&, HttpResponse& w) { w.body.assign(16 << 20, 'x'); };
  start();
  ASSERT_TRUE(send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Not read: wait until the session gave up.
  auto until = Steady::now() + 10s;
  while (timedOut.load() == 0 && Steady::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(timedOut.load(), 1u);
  readAll();
  EXPECT_TRUE(closed);
  EXPECT_LT(got.size(), std::size_t{16 << 20});
}

// When the server stops while a handler runs, the answer is not written.
TEST_F(SessionTest, StoppingDropsTheAnswer) {
  start();
  ASSERT_TRUE(send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(awaitHolding());
  stopping = true;
  release();
  EXPECT_EQ(readAll(), "");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace relvane::platform
