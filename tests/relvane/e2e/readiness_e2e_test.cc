// Readiness for systemd's Type=notify: the daemon binary, started with
// NOTIFY_SOCKET pointing at a datagram socket the test owns, sends STATUS=
// lines while it starts and READY=1 once "Ready" is logged; a socket that
// nobody listens on does not get in the way of the start.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "e2e_fixture.h"
#include "support/temp_dir.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;

// A unix datagram socket bound in a temp dir, as systemd's notify socket is.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = (dir_.path() / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 200 * 1000};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next datagram, or nothing after about 200 ms.
  std::optional<std::string> receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class E2EReadiness : public E2EFixture {};

TEST_F(E2EReadiness, ReadyArrivesAfterTheReadyLine) {
  zbx_->setTriggers({Tagged("1", "1")});
  StartSnmpd();
  NotifySocket sock;
  ASSERT_TRUE(sock.bound());
  // The documented time limit for large tables: the steps that wait on
  // Zabbix must be given longer than systemd's default 90 s.
  json config = Config();
  config["ZabbixAPI"]["Timeout"] = 60;
  ASSERT_TRUE(daemon_.Start(config.dump(), {{"NOTIFY_SOCKET", sock.path()}}));

  std::vector<std::string> messages;
  bool readyLogged = false;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = sock.receive();
    if (!m) {
      ASSERT_TRUE(daemon_.Running()) << daemon_.Log();
      continue;
    }
    messages.push_back(*m);
    if (m->find("READY=1") != std::string::npos) {
      auto lines = daemon_.Lines();
      readyLogged = std::find(lines.begin(), lines.end(), "Ready") != lines.end();
      break;
    }
  }
  ASSERT_FALSE(messages.empty()) << daemon_.Log();
  EXPECT_EQ(messages.back(), "READY=1\nSTATUS=Ready");
  EXPECT_TRUE(readyLogged) << "READY=1 came before the \"Ready\" line\n" << daemon_.Log();
  // The start-up steps, in their order, before READY=1. Those that wait on
  // a peer extend the start timeout by their bound, 30 s over their calls:
  // two Zabbix calls of 60 s; 5 subtrees of 3 AgentX exchanges of 5 s;
  // 3 queries that may each cost a call, a re-login and the repeat, of 60 s.
  const std::vector<std::string> steps = {"STATUS=Loading the configuration",
                                          "STATUS=Connecting to the Zabbix API\nEXTEND_TIMEOUT_USEC=150000000",
                                          "STATUS=Opening the AgentX sessions\nEXTEND_TIMEOUT_USEC=105000000",
                                          "STATUS=Building the mapping table\nEXTEND_TIMEOUT_USEC=690000000",
                                          "STATUS=Starting the HTTP server"};
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.end() - 1), steps);
  // Exactly one READY=1: nothing more arrives while the daemon serves.
  EXPECT_FALSE(sock.receive().has_value());
  EXPECT_TRUE(daemon_.Running());
}

TEST_F(E2EReadiness, NotifySocketProblemsDoNotStopTheStart) {
  zbx_->setTriggers({Tagged("1", "1")});
  StartSnmpd();
  struct Case {
    std::string name;
    std::string socket;
  } cases[] = {
      {"no socket at the path", (daemon_.dir().path() / "missing").string()},
      {"not an absolute path", "relative-notify"},
      {"empty (outside systemd)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(daemon_.Start(Config().dump(), {{"NOTIFY_SOCKET", c.socket}}));
    EXPECT_TRUE(daemon_.WaitReady()) << daemon_.Log();
    EXPECT_TRUE(daemon_.Running());
    daemon_.Stop();
  }
}

}  // namespace
}  // namespace relvane::e2e
