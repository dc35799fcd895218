#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace relvane::platform {
namespace {

std::string shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class ServerFixture : public ::testing::Test {
 protected:
  void addRoutes() {
    if (routed) return;
    routed = true;
    ASSERT_TRUE(server
                    .handle("/echo",
                            [](const HttpRequest& r, HttpResponse& w) {
                              w.contentType = "text/plain";
                              w.body = r.method + " " + r.path + " q=" + r.rawQuery + " b=" + r.body + " from=" +
                                       (r.remoteAddr.empty() ? "?" : "ok");
                            })
                    .has_value());
    ASSERT_TRUE(server.handle("/teapot", [](const HttpRequest&, HttpResponse& w) { w.status = 418; }).has_value());
  }
  void start(const std::string& net = "tcp4", const std::string& addr = "127.0.0.1:0") {
    addRoutes();
    ASSERT_TRUE(server.listen(net, addr).has_value());
    thread = std::thread([this] { server.serve(); });
  }
  void TearDown() override {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& path) { return "http://" + server.boundAddress() + path; }

  HttpServer server;
  std::thread thread;
  bool routed = false;
};

TEST_F(ServerFixture, RoutesExactPathsForAnyMethod) {
  start();
  EXPECT_EQ(shell("curl -s '" + url("/echo?a=1") + "'"), "GET /echo q=a=1 b= from=ok");
  EXPECT_EQ(shell("curl -s -X POST --data 'x=2' '" + url("/echo") + "'"), "POST /echo q= b=x=2 from=ok");
  EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' '" + url("/teapot") + "'"), "418");
  // Anything else, a trailing slash included, is 404 with the plain text.
  EXPECT_EQ(shell("curl -s -w ' %{http_code}' '" + url("/echo/") + "'"), "404 page not found\n 404");
  EXPECT_EQ(shell("curl -s -w ' %{http_code}' '" + url("/") + "'"), "404 page not found\n 404");
}

// A second handler for a routed path is refused; the first one stays.
TEST_F(ServerFixture, RoutingAPathTwiceIsAnError) {
  addRoutes();
  auto again = server.handle("/teapot", [](const HttpRequest&, HttpResponse& w) { w.status = 200; });
  EXPECT_FALSE(again.has_value());
  auto st = server.handle("/echo", [](const HttpRequest&, HttpResponse&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "http: multiple registrations for /echo");
  EXPECT_TRUE(server.handle("/echo/", [](const HttpRequest&, HttpResponse& w) { w.body = "slash"; }).has_value());
  start();
  EXPECT_EQ(shell("curl -s '" + url("/echo") + "'"), "GET /echo q= b= from=ok");
  EXPECT_EQ(shell("curl -s '" + url("/echo/") + "'"), "slash");
}

TEST_F(ServerFixture, KeepAliveAndPipelining) {
  start();
  // Two requests on one connection: curl reuses it and says so.
  std::string out = shell("curl -sv '" + url("/echo?1") + "' '" + url("/echo?2") + "' 2>&1");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;

  // Pipelined: both requests written at once, both answered in order.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(server.boundAddress().substr(10))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string reqs =
      "GET /echo?first HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, reqs.data(), reqs.size()), static_cast<ssize_t>(reqs.size()));
  std::string got;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto a = got.find("q=first"), b = got.find("q=second");
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
}

TEST_F(ServerFixture, OversizedRequestsAreRefused) {
  start();
  std::string big(HttpServer::kMaxHeaderBytes + 10, 'a');
  EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' -H 'X-Big: " + big + "' '" + url("/echo") + "'"), "431");
  relvane::testing::TempDir dir;
  auto body = dir.write("body", std::string(HttpServer::kMaxBodyBytes + 1, 'b'));
  EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' --data-binary @" + body.string() + " '" + url("/echo") + "'"),
            "413");
  // The server still serves afterwards.
  EXPECT_EQ(shell("curl -s '" + url("/echo") + "'"), "GET /echo q= b= from=ok");
}

TEST_F(ServerFixture, ClientGoingAwayMidRequestCostsNothing) {
  start();
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(server.boundAddress().substr(10))));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string part = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
    ASSERT_GT(::write(fd, part.data(), part.size()), 0);
    ::close(fd);
  }
  for (int i = 0; i < 200 && server.activeConnections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.activeConnections(), 0u);
}

TEST_F(ServerFixture, UnixSocket) {
  relvane::testing::TempDir dir;
  std::string path = (dir.path() / "http.sock").string();
  start("unix", path);
  EXPECT_EQ(shell("curl -s --unix-socket " + path + " http://x/echo"), "GET /echo q= b= from=ok");
}

// ---- HEAD, Expect: 100-continue, the guard ----

// A raw client connection that reads what arrives, with a time limit.
class RawClient {
 public:
  explicit RawClient(const HttpServer& server) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(server.boundAddress().substr(10))));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `got` holds `text`, the peer closes, or 20 s pass.
  std::string readUntil(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // Reads until the peer closes.
  std::string readAll() { return readUntil(std::string(1, '\0') + "never"); }
  // Bytes arrived within `ms` (nothing expected).
  std::string readFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
      if (n == 0) closed_ = true;
    }
    return got_;
  }
  bool closed() const { return closed_; }
  void clear() { got_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

TEST_F(ServerFixture, HeadGetsTheHeadOfAGetAndNoBody) {
  start();
  struct Case {
    std::string target;
    std::string status;
    std::size_t length;  // the body a GET would get
  };
  const Case cases[] = {
      {"/echo?x", "200", std::string("HEAD /echo q=x b= from=ok").size()},
      {"/teapot", "418", 0},
      {"/nowhere", "404", std::string("404 page not found\n").size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // HEAD, then a GET on the same connection: the GET's answer must follow
    // the HEAD's head directly, or the client reads body bytes as a status.
    RawClient conn(server);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send("HEAD " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /echo?after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got = conn.readAll();
    ASSERT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got;
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    std::string head = got.substr(0, end + 4);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << head;
    std::string rest = got.substr(end + 4);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
    EXPECT_TRUE(rest.ends_with("GET /echo q=after b= from=ok")) << rest;
  }
  // curl agrees: no "excess data" and the length of a GET.
  std::string out = shell("curl -sI -w '%{http_code}' '" + url("/echo?x") + "' 2>&1");
  EXPECT_NE(out.find("Content-Length: 25"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("200")) << out;
}

TEST_F(ServerFixture, ExpectContinueIsAnswered) {
  start();
  {
    // The interim answer comes before the body is sent; the final one after.
    RawClient conn(server);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(conn.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.clear();
    ASSERT_TRUE(conn.send("abc"));
    std::string got = conn.readUntil("from=ok");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("POST /echo q= b=abc from=ok")) << got;
  }
  {
    // A body over the bound is refused from its Content-Length at once:
    // no "100 Continue", and the client never has to send it.
    RawClient conn(server);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(HttpServer::kMaxBodyBytes + 1) + "\r\nExpect: 100-continue\r\n\r\n"));
    std::string got = conn.readAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
    EXPECT_TRUE(conn.closed());
  }
  // curl told to wait longer for "100 Continue" than its whole time limit
  // gets the answer only when the server sends it.
  EXPECT_EQ(shell("curl -s -m 20 --expect100-timeout 60 -H 'Expect: 100-continue' --data 'x=1' -w ' %{http_code}' '" +
                  url("/echo") + "'"),
            "POST /echo q= b=x=1 from=ok 200");
}

TEST_F(ServerFixture, GuardRefusesBeforeAnyHandler) {
  std::atomic<int> guarded{0};
  server.setGuard([&guarded](const HttpRequest& head) -> std::optional<HttpResponse> {
    ++guarded;
    if (head.header("X-Let-In") == "yes" && !head.remoteAddr.empty()) return std::nullopt;
    HttpResponse no;
    no.status = 403;
    no.body = "no";
    no.headers.emplace_back("X-Why", "guard");
    return no;
  });
  start();
  EXPECT_EQ(shell("curl -s -H 'X-Let-In: yes' '" + url("/echo") + "'"), "GET /echo q= b= from=ok");
  EXPECT_EQ(shell("curl -s -w ' %{http_code}' '" + url("/echo") + "'"), "no 403");
  // Unknown paths are guarded too: a refused client learns nothing of them.
  EXPECT_EQ(shell("curl -s -w ' %{http_code}' '" + url("/nowhere") + "'"), "no 403");

  struct Case {
    const char* name;
    std::string request;
    bool keptAlive;
  };
  const Case cases[] = {
      {"no body", "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", true},
      // The body is read and dropped, so the connection stays in step.
      {"body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", true},
      // The client waits for our word: the refusal at once, then the end.
      {"expect", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient conn(server);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(c.request));
    std::string got = conn.readUntil("\r\n\r\nno");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << got;
    EXPECT_NE(got.find("X-Why: guard\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    if (c.keptAlive) {
      conn.clear();
      ASSERT_TRUE(conn.send("GET /echo?2 HTTP/1.1\r\nHost: x\r\nX-Let-In: yes\r\nConnection: close\r\n\r\n"));
      std::string next = conn.readAll();
      EXPECT_TRUE(next.ends_with("GET /echo q=2 b= from=ok")) << next;
    } else {
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
      conn.readAll();
      EXPECT_TRUE(conn.closed());
    }
  }
  EXPECT_GE(guarded.load(), 7);
}

// ---- bounds ----

int connectTo(const HttpServer& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(server.boundAddress().substr(10))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Seconds until the server closes the connection (reads until end of
// stream, collecting what it sent); -1 when it stays open past `limit`.
double secondsUntilClosed(int fd, std::string* got = nullptr, double limit = 10) {
  auto start = std::chrono::steady_clock::now();
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (true) {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s > limit) return -1;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return s;
    if (n > 0 && got) got->append(buf, static_cast<std::size_t>(n));
  }
}

// A server with short limits; /slow blocks until released.
class BoundsFixture : public ::testing::Test {
 protected:
  void start(HttpLimits limits) {
    server = std::make_unique<HttpServer>(limits);
    server->handle("/fast", [](const HttpRequest&, HttpResponse& w) { w.body = "ok"; });
    server->handle("/big", [](const HttpRequest&, HttpResponse& w) { w.body.assign(16 << 20, 'x'); });
    server->handle("/slow", [this](const HttpRequest&, HttpResponse& w) {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
      w.body = "slow";
    });
    ASSERT_TRUE(server->listen("tcp4", "127.0.0.1:0").has_value());
    thread = std::thread([this] { server->serve(); });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool waitForHandlers(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  void TearDown() override {
    release();
    if (server) server->stop();
    if (thread.joinable()) thread.join();
    server.reset();
    for (int fd : fds) ::close(fd);
  }
  int open() {
    int fd = connectTo(*server);
    fds.push_back(fd);
    return fd;
  }
  static bool send(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  relvane::testing::CapturedLog log;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::vector<int> fds;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool released = false;
};

HttpLimits shortLimits() {
  HttpLimits l;
  l.requestTimeout = std::chrono::milliseconds(300);
  l.idleTimeout = std::chrono::milliseconds(600);
  l.writeTimeout = std::chrono::milliseconds(300);
  return l;
}

// Each time limit closes a connection that does not progress, without an
// answer; a client that behaves never meets them. The cases run side by
// side, each on its own connection.
TEST_F(BoundsFixture, TimeLimits) {
  start(shortLimits());
  struct Case {
    const char* name;
    std::string send;     // then nothing (or a byte every 50 ms when trickle)
    bool trickle;
    double lo, hi;        // seconds until closed
  } cases[] = {
      {"connected, nothing sent", "", false, 0.25, 1.3},
      {"half a head", "GET /fast HTTP/1.1\r\nHost: x\r\n", false, 0.25, 1.3},
      // The limit holds although bytes keep coming: the head would take 3 s.
      {"head a byte at a time", "G", true, 0.25, 1.3},
      {"head but half a body", "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false, 0.25, 1.3},
      // Longer than the request limit: the idle limit follows an answer.
      {"kept alive after an answer", "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", false, 0.5, 1.6},
  };
  struct Outcome {
    double closedAfter = -1;
    std::string got;
  };
  // Seconds count from before the connect, as the server's limits do from
  // accept.
  using Steady = std::chrono::steady_clock;
  auto runCase = [](const Case& c, int fd, Steady::time_point start) {
    Outcome out;
    if (!c.send.empty() && !send(fd, c.send)) return out;
    if (c.trickle) {
      const std::string head = "ET /fast HTTP/1.1\r\nHost: x\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
      for (char ch : head) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char buf[16];
        ssize_t r = 1;
        if (!send(fd, std::string(1, ch)) || (r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) == 0 ||
            (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
          break;
      }
      out.closedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } else {
      secondsUntilClosed(fd, &out.got);
      out.closedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return out;
  };
  std::vector<std::future<Outcome>> outcomes;
  for (const auto& c : cases) {
    auto start = Steady::now();
    int fd = open();
    ASSERT_GE(fd, 0);
    outcomes.push_back(std::async(std::launch::async, runCase, std::cref(c), fd, start));
  }
  // A client that never reads a large answer is closed after the write limit.
  int fd = open();
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(send(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto sent = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Outcome o = outcomes[i].get();
    if (!c.trickle) {
      if (c.lo >= 0.5) {
        EXPECT_NE(o.got.find("ok"), std::string::npos) << o.got;
      } else {
        EXPECT_EQ(o.got, "");
      }
    }
    EXPECT_GE(o.closedAfter, c.lo);
    EXPECT_LE(o.closedAfter, c.hi);
  }
  while (server->counters().timedOut < 6 && std::chrono::steady_clock::now() - sent < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250));
  EXPECT_EQ(server->counters().timedOut, 6u);
  for (int i = 0; i < 100 && server->activeConnections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server->activeConnections(), 0u);
  // Keep-alive and pipelining are untouched: two requests on one connection.
  fd = open();
  ASSERT_TRUE(send(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  EXPECT_GE(secondsUntilClosed(fd, &got), 0);
  EXPECT_EQ(got.find("ok", got.find("ok") + 2) != std::string::npos, true) << got;
  // Timeouts alone are no episode: nothing is logged.
  EXPECT_EQ(log.count("HTTP connection"), 0u) << log.dump();
}

// Over the bound, a new connection displaces the one that has waited
// longest; when every connection has a request in hand, the new one is
// closed at once. One line when the bound is reached, one when it clears.
TEST_F(BoundsFixture, ConnectionBound) {
  HttpLimits l;
  l.maxConnections = 4;
  l.maxHandlerThreads = 2;
  start(l);
  EXPECT_EQ(server->limits().maxConnections, 4u);

  // Four idle connections fill the bound; ten more each displace the oldest.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(open());
  for (int i = 0; i < 200 && server->activeConnections() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 10; ++i) {
    idle.push_back(open());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(log.waitFor("HTTP connection limit of 4 reached: closing the connections that wait longest"));
  // The first ones are gone, the newest still open; a new client is served.
  EXPECT_GE(secondsUntilClosed(idle[0], nullptr, 2), 0);
  int fd = open();
  ASSERT_TRUE(send(fd, "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  EXPECT_GE(secondsUntilClosed(fd, &got, 2), 0);
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_EQ(server->counters().displaced, 11u);
  EXPECT_LE(server->activeConnections(), 4u);
  for (int f : idle) ::shutdown(f, SHUT_RDWR);
  EXPECT_TRUE(log.waitFor("HTTP connections below the limit again: 11 closed to make room, 0 refused"))
      << log.dump();

  for (int i = 0; i < 200 && server->activeConnections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->activeConnections(), 0u);

  // Four requests in hand (two handlers run, two wait their turn): a fifth
  // connection is refused at once, not queued.
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(open());
    ASSERT_TRUE(send(busy.back(), "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(waitForHandlers(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fd = open();
  double closed = secondsUntilClosed(fd, nullptr, 2);
  EXPECT_GE(closed, 0);
  EXPECT_LT(closed, 0.5);
  EXPECT_EQ(server->counters().refused, 1u);
  release();
  for (int b : busy) {
    std::string answer;
    EXPECT_GE(secondsUntilClosed(b, &answer, 5), 0);
    EXPECT_NE(answer.find("slow"), std::string::npos) << answer;
  }
  EXPECT_TRUE(log.waitFor("HTTP connections below the limit again: 0 closed to make room, 1 refused")) << log.dump();
  EXPECT_EQ(log.count("HTTP connection limit of 4 reached"), 2u);
}

// Stopping while handlers run and connections wait: serve() returns once
// the handlers answered, and the destructor waits for it.
TEST_F(BoundsFixture, StopWithConnectionsInEveryState) {
  start(shortLimits());
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(open());
    ASSERT_TRUE(send(busy.back(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(open(), "GET /fast HTTP/1.1\r\nHost"));
  ASSERT_TRUE(waitForHandlers(3));
  server->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release();
  thread.join();
  EXPECT_EQ(server->activeConnections(), 0u);
  server.reset();
}

TEST(HttpServerListen, Failures) {
  HttpServer first;
  ASSERT_TRUE(first.listen("tcp4", "127.0.0.1:0").has_value());
  std::string taken = first.boundAddress();
  HttpServer second;
  auto st = second.listen("tcp4", taken);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "listen tcp4 " + taken + ": bind: address already in use");

  HttpServer third;
  EXPECT_FALSE(third.listen("tcp4", "127.0.0.1").has_value());
  EXPECT_FALSE(third.listen("tcp4", "127.0.0.1:http").has_value());
  EXPECT_FALSE(third.listen("udp", "127.0.0.1:0").has_value());
  HttpServer v6;
  (void)v6.listen("tcp6", "[::1]:0");  // hosts without IPv6 may refuse; must not crash
}

}  // namespace
}  // namespace relvane::platform
