// Where the tests' background processes run: the peers a test stops
// (SIGSTOP) lead process groups of their own and end with the thread that
// started them; the others stay in the test's group.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/subprocess.h"

namespace relvane::testing {
namespace {

using namespace std::chrono_literals;

// The child's process group once it has settled (the child sets its own
// group after fork), or -1.
pid_t GroupOf(pid_t pid, pid_t unlike) {
  pid_t group = ::getpgid(pid);
  for (auto until = std::chrono::steady_clock::now() + 5s; group == unlike && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    group = ::getpgid(pid);
  }
  return group;
}

// Waits for the child's end; its wait status, or -1 while it still runs.
int EndOf(pid_t pid, std::chrono::milliseconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(SpawnedProcess, OwnGroupLeadsItsGroupAndEndsWithTheThreadThatStartedIt) {
  pid_t pid = -1, group = -1;
  std::thread([&] {
    pid = SpawnProcess({"sleep", "30"}, {}, "/dev/null", Spawned::kOwnGroup);
    if (pid > 0) group = GroupOf(pid, ::getpgrp());
  }).join();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(group, pid);
  const int status = EndOf(pid, 10s);
  if (status == -1) StopProcess(pid, SIGKILL);
  ASSERT_NE(status, -1) << "still running after its thread ended";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(SpawnedProcess, InTestGroupSharesTheGroupAndOutlivesItsThread) {
  pid_t pid = -1;
  std::thread([&] { pid = SpawnProcess({"sleep", "30"}, {}, "/dev/null"); }).join();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), ::getpgrp());
  EXPECT_EQ(EndOf(pid, 300ms), -1);
  StopProcess(pid, SIGTERM);
}

}  // namespace
}  // namespace relvane::testing
