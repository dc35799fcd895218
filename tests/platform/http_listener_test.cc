#include "platform/http_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <thread>

#include "support/temp_dir.h"

namespace relvane::platform {
namespace {

namespace asio = boost::asio;

TEST(OpenAcceptor, FailureTexts) {
  asio::io_context io;
  auto first = openAcceptor(io, "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  const std::string taken = first->bound;
  struct Case {
    std::string net, address, text;
  };
  const Case cases[] = {
      {"tcp4", taken, "listen tcp4 " + taken + ": bind: address already in use"},
      {"tcp4", "127.0.0.1", "listen tcp4 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp4", "127.0.0.1:99999", "listen tcp4 127.0.0.1:99999: address 99999: invalid port"},
      {"udp", "127.0.0.1:0", "listen udp: unknown network udp"},
      {"unix", "/nonexistent/dir/http.sock", "listen unix /nonexistent/dir/http.sock: bind: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net + " " + c.address);
    auto r = openAcceptor(io, c.net, c.address);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Accepted connections reach the admit function with the peer's address;
// close() ends accepting and the loop with it.
TEST(HttpListener, AdmitsWithThePeerAddress) {
  relvane::testing::TempDir dir;
  const std::string path = (dir.path() / "l.sock").string();
  struct Case {
    std::string net, address;
  };
  for (const auto& c : {Case{"tcp4", "127.0.0.1:0"}, Case{"unix", path}}) {
    SCOPED_TRACE(c.net);
    asio::io_context io;
    auto opened = openAcceptor(io, c.net, c.address);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    std::vector<std::string> remotes;
    bool failed = false;
    int fd = -1;
    std::visit(
        [&](auto& acceptor) {
          using Protocol = typename std::decay_t<decltype(acceptor)>::protocol_type;
          auto l = std::make_shared<HttpListener<Protocol>>(
              std::move(acceptor),
              [&](typename Protocol::socket, std::string remote) {
                remotes.push_back(std::move(remote));
              },
              [&](Error) { failed = true; });
          l->start();
          // The client connects from another thread; the first admit closes the listener.
          std::thread client([&] {
            if (c.net == "unix") {
              fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
              sockaddr_un sa{};
              sa.sun_family = AF_UNIX;
              std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
              EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            } else {
              fd = ::socket(AF_INET, SOCK_STREAM, 0);
              sockaddr_in sa{};
              sa.sin_family = AF_INET;
              sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              sa.sin_port = htons(static_cast<uint16_t>(std::stoi(opened->bound.substr(10))));
              EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            }
          });
          while (remotes.empty() && io.run_one() > 0) {
          }
          client.join();
          l->close();
          io.run();  // returns: nothing is pending after close()
        },
        opened->acceptor);
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_FALSE(failed);
    if (c.net == "unix") {
      EXPECT_EQ(remotes[0], "@");
    } else {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      EXPECT_EQ(remotes[0], "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace relvane::platform
