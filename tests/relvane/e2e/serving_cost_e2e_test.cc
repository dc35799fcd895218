// A measuring tool, not a test: disabled, run by hand (see bench/RESULTS.md,
// "AgentX serving path"). It serves 1000 triggers from the fake Zabbix,
// warms the caches, then runs bulk walks of the default subtree with snmpd,
// the daemon and the walker pinned to one CPU, and prints the CPU time the
// daemon and snmpd spent per object (from /proc/<pid>/task/*/schedstat) and
// the wall time per object.
//
//   RELVANE_SERVE_BINARY=<daemon to measure> RELVANE_SERVE_ROUNDS=20
//   build/tests/relvane_tests --gtest_also_run_disabled_tests
//     --gtest_filter='*ServingCost*'      (one command line)
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "e2e_fixture.h"

namespace relvane::e2e {
namespace {

using relvane::testing::RunProcess;
using Clock = std::chrono::steady_clock;

// CPU nanoseconds of every thread of the process.
std::uint64_t processCPU(pid_t pid) {
  std::uint64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  ::closedir(d);
  return total;
}

// The pid of the process whose command line mentions the text.
pid_t findProcess(const std::string& text) {
  DIR* d = ::opendir("/proc");
  pid_t found = -1;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(text) != std::string::npos && cmd.find("snmpd") != std::string::npos) found = pid;
  }
  ::closedir(d);
  return found;
}

class E2EServingCost : public E2EFixture {};

TEST_F(E2EServingCost, DISABLED_ServingCost) {
  const char* binary = std::getenv("RELVANE_SERVE_BINARY");
  const int rounds = std::getenv("RELVANE_SERVE_ROUNDS") ? std::atoi(std::getenv("RELVANE_SERVE_ROUNDS")) : 20;
  std::vector<FakeTrigger> triggers;
  for (int i = 1; i <= 1000; ++i) triggers.push_back(Tagged(std::to_string(100000 + i), std::to_string(i)));
  zbx_->setTriggers(triggers);
  snmpd_.setAgentXTimeout(15);
  StartSnmpd();
  json conf = Config();
  conf["CacheLifeTime"] = 3600;
  DaemonHarness daemon(binary && *binary ? binary : RELVANE_BINARY);
  conf["HTTP"]["Listen"] = daemon.httpListen();
  ASSERT_TRUE(daemon.Start(conf.dump(2)));
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  pid_t snmpd = findProcess(snmpd_.agentxSocket().substr(0, snmpd_.agentxSocket().size() - 14));
  ASSERT_GT(snmpd, 0);
  for (pid_t pid : {snmpd, daemon.pid()}) {
    RunProcess({"taskset", "-a", "-p", "-c", "1", std::to_string(pid)});
  }
  std::vector<std::string> walk = {"taskset", "-c", "1", "snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Cr10",
                                   "-t", "10", "-r", "0", snmpd_.agent(), kBase};
  auto warm = RunProcess(walk, snmpd_.environment(), std::chrono::minutes(5));
  auto objects = ParseVarbinds(warm.out).size();
  ASSERT_EQ(objects, 10000u) << warm.err;

  std::uint64_t daemonBefore = processCPU(daemon.pid()), snmpdBefore = processCPU(snmpd);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) RunProcess(walk, snmpd_.environment(), std::chrono::minutes(5));
  auto wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  double n = static_cast<double>(objects) * rounds;
  std::printf("bulk walk, %d x %zu objects: wall %.2f us/object, relvane CPU %.2f us/object, snmpd CPU %.2f us/object\n",
              rounds, objects, wall / n, (processCPU(daemon.pid()) - daemonBefore) / n / 1000.0,
              (processCPU(snmpd) - snmpdBefore) / n / 1000.0);
}

}  // namespace
}  // namespace relvane::e2e
