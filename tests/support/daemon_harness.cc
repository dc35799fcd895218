#include "support/daemon_harness.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "agentx/debug.h"
#include "relvane/config/env_names.h"
#include "relvane/values/debug.h"

extern char** environ;

namespace relvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "YYYY/MM/DD HH:MM:SS ";

bool hasTimePrefix(std::string_view line) {
  if (line.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char want = kPrefix[i], c = line[i];
    bool digit = c >= '0' && c <= '9';
    if (want == 'Y' || want == 'M' || want == 'D' || want == 'H' || want == 'S') {
      if (!digit) return false;
    } else if (c != want) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string WithoutTimePrefix(std::string_view line) {
  return std::string(hasTimePrefix(line) ? line.substr(kPrefix.size()) : line);
}

DaemonHarness::DaemonHarness(std::string binary) : binary_(std::move(binary)), httpPort_(FreeTCPPort()) {}

DaemonHarness::~DaemonHarness() { Stop(); }

bool DaemonHarness::Start(std::string_view config, const std::map<std::string, std::string>& env) {
  if (pid_ > 0 && !exit_) return false;
  // The notification log goes to the test's own directory unless the test
  // names one, never to the system's.
  std::string conf(config);
  auto tree = nlohmann::json::parse(conf, nullptr, false);
  if (tree.is_object()) {
    bool named = false;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      std::string k = it.key();
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
      named = named || k == "statedirectory";
    }
    if (!named) {
      std::filesystem::create_directories(stateDir());
      tree["StateDirectory"] = stateDir().string();
      conf = tree.dump();
    }
  }
  auto confPath = dir_.write("relvane.json", conf).string();
  auto logPath = (dir_.path() / "relvane.log").string();
  // A fresh log for each run.
  std::ofstream(logPath, std::ios::trunc).close();

  std::vector<std::string> envs;
  std::set<std::string> overrides;
  for (auto& name : overrideVariables()) overrides.insert(std::move(name));
  overrides.insert(kDebugHandlersVariable);
  overrides.insert(agentx::kTracingVariable);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    // The daemon's overrides of the caller's own environment are left out.
    if (key.starts_with("TELMIR_") || overrides.contains(key) || env.count(key)) continue;
    envs.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> args = {binary_, "-c", confPath};
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary_.c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  exit_.reset();
  return true;
}

std::string DaemonHarness::Log() const {
  std::ifstream in(dir_.path() / "relvane.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> DaemonHarness::Lines() const {
  std::vector<std::string> lines;
  std::string log = Log();
  std::size_t start = 0;
  // Only complete lines: the last one may still be in the middle of its write.
  for (std::size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(WithoutTimePrefix(std::string_view(log).substr(start, nl - start)));
  }
  return lines;
}

int DaemonHarness::Count(std::string_view text) const {
  int n = 0;
  for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
  return n;
}

bool DaemonHarness::WaitForLine(std::string_view line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    if (!Running() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool DaemonHarness::WaitForCount(std::string_view text, int count, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (Count(text) >= count) return true;
    if (!Running() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool DaemonHarness::Running() {
  if (pid_ <= 0 || exit_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    exit_ = -1;
  }
  return false;
}

void DaemonHarness::Signal(int sig) const {
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<int> DaemonHarness::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exit_;
}

void DaemonHarness::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (WaitExit(10s)) return;
  ::kill(pid_, SIGKILL);
  WaitExit(10s);
}

}  // namespace relvane::testing
