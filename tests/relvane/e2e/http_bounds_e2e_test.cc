// Hostile HTTP clients against the running daemon: thousands of connections
// that send half a request head and wait, and thousands that send a byte a
// second. Meanwhile "/trap" and the status page answer promptly, an SNMP walk
// that needs Zabbix works, threads and descriptors stay bounded, the bound
// is logged once, and everything returns to its level before afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kIdleClients = 2000;
constexpr int kTricklingClients = 2000;
constexpr int kBound = 512;  // the server's default connection bound
// How long an answer may take meanwhile; sanitizer builds run everything
// several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kPromptSeconds = 3.0;
#else
constexpr double kPromptSeconds = 1.0;
#endif

int Connect(int port, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  int status = 0;
  double seconds = 0;
};

// One GET on a fresh connection, "Connection: close"; status 0 on failure.
Answer HttpGet(int port, const std::string& target) {
  auto start = std::chrono::steady_clock::now();
  Answer a;
  int fd = Connect(port, true);
  if (fd < 0) return a;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) a.status = std::stoi(got.substr(9, 3));
  a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return a;
}

class E2EHttpBounds : public E2EFixture {
 protected:
  void SetUp() override {
    E2EFixture::SetUp();
    // The clients need more descriptors than the usual soft limit.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < kIdleClients + kTricklingClients + 500)
      GTEST_SKIP() << "descriptor limit " << rl.rlim_max << " too low for the clients";
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  int Tasks() const {
    std::ifstream f("/proc/" + std::to_string(daemon_.pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
  }
  int Fds() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_.pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  template <typename Pred>
  static bool Eventually(Pred done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
};

TEST_F(E2EHttpBounds, IdleAndTricklingClientsCannotTakeTheServerDown) {
  FakeTrigger t = Tagged("60001", "1");
  t.value = 1;
  t.priority = 4;
  zbx_->setTriggers({t});
  StartSnmpd();
  json conf = Config();
  conf["InternalStatus"] = {{"Enabled", true}, {"Endpoint", "/debug/vars"}};
  conf["SNMP"]["ProblemTrapsEnabled"] = true;
  conf["SNMP"]["OIDSuffixTrapsEnabled"] = true;
  StartDaemon(conf);
  const int port = daemon_.httpPort();
  const auto wantWalk = Walk(kBase);
  ASSERT_EQ(wantWalk.size(), kTriggerObjects) << daemon_.Log();
  ASSERT_EQ(HttpGet(port, "/trap?triggerid=60001").status, 200) << daemon_.Log();
  ASSERT_TRUE(daemon_.WaitForCount("Trap handled [", 2)) << daemon_.Log();
  std::this_thread::sleep_for(500ms);
  const int tasksBefore = Tasks();
  const int fdsBefore = Fds();

  // Half a request head each, then nothing.
  std::vector<int> idle, trickling;
  const std::string half = "GET /trap?triggerid=60001 HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < kIdleClients; ++i) {
    int fd = Connect(port, false);
    ASSERT_GE(fd, 0) << "client " << i;
    idle.push_back(fd);
  }
  // The head, one byte a second, from one thread for all of them.
  for (int i = 0; i < kTricklingClients; ++i) {
    int fd = Connect(port, false);
    ASSERT_GE(fd, 0) << "client " << i;
    trickling.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  for (int fd : idle) (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  // Hostile: a client the server closed comes back (up to 200 a second
  // over all, which keeps the bound full without running out of ports).
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  auto closedByServer = [](int fd) {
    char buf[256];
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  std::thread trickle([&] {
    for (std::size_t pos = 0; !stop; pos = (pos + 1) % half.size()) {
      int budget = 200;
      for (int& fd : idle) {
        if (budget > 0 && closedByServer(fd)) {
          ::close(fd);
          fd = Connect(port, true);
          if (fd >= 0) (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
          --budget;
          ++reconnects;
        }
      }
      for (int& fd : trickling) {
        if (budget > 0 && closedByServer(fd)) {
          ::close(fd);
          fd = Connect(port, false);
          --budget;
          ++reconnects;
        }
        (void)::send(fd, &half[pos], 1, MSG_NOSIGNAL);
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // Meanwhile, for 15 s (longer than the request time limit): the trap
  // endpoint and the status page, threads and descriptors.
  double slowestTrap = 0, slowestVars = 0;
  int maxTasks = 0, maxFds = 0, trapsOK = 0, varsOK = 0, rounds = 0;
  std::vector<Varbind> walkDuring;
  std::thread walker([&] { walkDuring = Walk(kBase); });
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    ++rounds;
    auto trap = HttpGet(port, "/trap?triggerid=60001");
    auto vars = HttpGet(port, "/debug/vars");
    trapsOK += trap.status == 200;
    varsOK += vars.status == 200;
    slowestTrap = std::max(slowestTrap, trap.seconds);
    slowestVars = std::max(slowestVars, vars.seconds);
    maxTasks = std::max(maxTasks, Tasks());
    maxFds = std::max(maxFds, Fds());
    std::this_thread::sleep_for(250ms);
  }
  walker.join();
  std::cout << "rounds " << rounds << ", slowest /trap " << slowestTrap << " s, slowest /debug/vars " << slowestVars
            << " s, tasks " << tasksBefore << " -> max " << maxTasks << ", descriptors " << fdsBefore << " -> max "
            << maxFds << ", reconnects " << reconnects << "\n";
  EXPECT_EQ(trapsOK, rounds) << daemon_.Log();
  EXPECT_EQ(varsOK, rounds);
  EXPECT_LT(slowestTrap, kPromptSeconds);
  EXPECT_LT(slowestVars, kPromptSeconds);
  EXPECT_EQ(walkDuring, wantWalk) << daemon_.Log();
  // One I/O thread and a few handler threads; each trap adds two short
  // notification tasks.
  EXPECT_LE(maxTasks, tasksBefore + 12);
  EXPECT_LE(maxFds, fdsBefore + kBound + 16);
  EXPECT_EQ(daemon_.Count("HTTP connection limit of "), 1) << daemon_.Log();

  stop = true;
  trickle.join();
  for (int fd : idle) if (fd >= 0) ::close(fd);
  for (int fd : trickling) if (fd >= 0) ::close(fd);

  // Back to where it was; the episode is logged as over, once.
  EXPECT_TRUE(daemon_.WaitForCount("HTTP connections below the limit again: ", 1, 20s)) << daemon_.Log();
  EXPECT_TRUE(Eventually([&] { return Fds() <= fdsBefore; }, 20s)) << Fds() << " descriptors, " << fdsBefore
                                                                     << " before";
  EXPECT_TRUE(Eventually([&] { return Tasks() <= tasksBefore; }, 20s)) << Tasks() << " tasks, " << tasksBefore
                                                                       << " before";
  EXPECT_EQ(daemon_.Count("HTTP connection limit of "), 1);
  EXPECT_EQ(daemon_.Count("HTTP connections below the limit again: "), 1);
  EXPECT_EQ(HttpGet(port, "/trap?triggerid=60001").status, 200);
  EXPECT_EQ(Walk(kBase), wantWalk);
  EXPECT_TRUE(daemon_.Running());
}

// Below the bound, the time limits alone close what does not progress: a
// client that trickles a head is closed after the request limit.
TEST_F(E2EHttpBounds, ARequestHeadMustArriveWithinItsTimeLimit) {
  zbx_->setTriggers({Tagged("60001", "1")});
  StartSnmpd();
  StartDaemon(Config());
  const int port = daemon_.httpPort();
  const std::string half = "GET /trap?triggerid=60001 HTTP/1.1\r\nHost: x\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) fds.push_back(Connect(port, true));
  auto start = std::chrono::steady_clock::now();
  std::vector<double> closedAfter(fds.size(), -1);
  std::size_t open = fds.size();
  for (std::size_t pos = 0; open > 0 && std::chrono::steady_clock::now() - start < 20s; ++pos) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closedAfter[i] >= 0) continue;
      char c = half[pos % half.size()];
      char buf[64];
      ssize_t r = 1;
      bool gone = ::send(fds[i], &c, 1, MSG_NOSIGNAL) != 1 ||
                  (r = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT)) == 0 ||
                  (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (gone) {
        closedAfter[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        --open;
      }
    }
    std::this_thread::sleep_for(1s);
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EXPECT_GE(closedAfter[i], 9.0) << "client " << i;
    EXPECT_LE(closedAfter[i], 13.0) << "client " << i;
    ::close(fds[i]);
  }
  // Not an episode of the bound, so nothing is logged.
  EXPECT_EQ(daemon_.Count("HTTP connection"), 0) << daemon_.Log();
  EXPECT_EQ(HttpGet(port, "/debug/maptable").status, 200);
}

}  // namespace
}  // namespace relvane::e2e
