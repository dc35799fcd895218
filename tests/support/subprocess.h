// Runs helper programs for tests: either to completion with captured output
// and a time limit, or in the background until stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace relvane::testing {

struct ProcessResult {
  int exitCode = -1;     // -1 when killed or not started
  bool timedOut = false;
  std::string out;       // standard output
  std::string err;       // standard error
};

// argv[0] is looked up in PATH; env entries are added to the environment.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Where a background process runs.
enum class Spawned {
  kInTestGroup,  // in the test's process group: a Ctrl-C reaches it too
  // In a process group of its own, for a process a test stops (SIGSTOP):
  // when the test's group is orphaned (what started the run in the
  // background exits), the kernel sends SIGCONT to its stopped members.
  // Killed when the thread that started it ends, as a Ctrl-C no longer
  // reaches it.
  kOwnGroup,
};

// Starts argv with standard output and error appended to logFile; returns
// the pid, or -1.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& logFile, Spawned where = Spawned::kInTestGroup);

// Sends sig and waits for the process to end, using SIGKILL after timeout.
void StopProcess(pid_t pid, int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback UDP or TCP port that was free a moment ago.
int FreeUDPPort();
int FreeTCPPort();

}  // namespace relvane::testing
