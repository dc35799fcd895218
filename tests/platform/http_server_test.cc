#include "platform/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>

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
  void start(const std::string& net = "tcp4", const std::string& addr = "127.0.0.1:0") {
    server.handle("/echo", [](const HttpRequest& r, HttpResponse& w) {
      w.contentType = "text/plain";
      w.body = r.method + " " + r.path + " q=" + r.rawQuery + " b=" + r.body + " from=" +
               (r.remoteAddr.empty() ? "?" : "ok");
    });
    server.handle("/teapot", [](const HttpRequest&, HttpResponse& w) { w.status = 418; });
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
