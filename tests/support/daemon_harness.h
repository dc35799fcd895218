// Runs the relvane daemon binary as a child process for end-to-end tests:
// writes its configuration into a private temp dir, starts it with standard
// output and error going to a log file there, and lets the test wait for log
// lines, send signals, wait for its exit and stop it. The destructor kills a
// daemon still running. Not thread-safe: one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace relvane::testing {

class DaemonHarness {
 public:
  // binary: path of the daemon executable (tests pass RELVANE_BINARY).
  explicit DaemonHarness(std::string binary);
  ~DaemonHarness();
  DaemonHarness(const DaemonHarness&) = delete;
  DaemonHarness& operator=(const DaemonHarness&) = delete;

  // A loopback TCP port that was free when the harness was made, for the
  // configuration's HTTP.Listen.
  int httpPort() const { return httpPort_; }
  std::string httpListen() const { return "127.0.0.1:" + std::to_string(httpPort_); }
  const TempDir& dir() const { return dir_; }
  // The StateDirectory given to a JSON configuration that names none; it
  // stays across Start calls, as a state directory does across restarts.
  std::filesystem::path stateDir() const { return dir_.path() / "state"; }

  // Writes `config` as relvane.json and starts `binary -c <that file>`; env
  // entries are added to the environment (the overrides of the test process,
  // RELVANE_* and TELMIR_*, are removed first so they cannot leak in). A daemon started
  // before must have ended. False when the process could not be spawned.
  bool Start(std::string_view config, const std::map<std::string, std::string>& env = {});

  // Waits until a log line (time prefix removed) equals `line`; false on
  // timeout or when the daemon ended first.
  bool WaitForLine(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until at least `count` log lines contain `text`.
  bool WaitForCount(std::string_view text, int count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30)) { return WaitForLine("Ready", timeout); }

  // Every complete log line so far, without the "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> Lines() const;
  // The log as written.
  std::string Log() const;
  // Number of log lines that contain `text`.
  int Count(std::string_view text) const;

  bool Running();
  void Signal(int sig) const;
  // Waits for the daemon to end: its exit status, 128 + signal number when
  // a signal ended it, or nothing on timeout (it is left running).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM, then SIGKILL after a grace period; reaps the process.
  void Stop();

  pid_t pid() const { return pid_; }

 private:
  std::string binary_;
  TempDir dir_;
  int httpPort_ = -1;
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

// Drops the log line's "YYYY/MM/DD HH:MM:SS " prefix, when present.
std::string WithoutTimePrefix(std::string_view line);

}  // namespace relvane::testing
