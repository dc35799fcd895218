// Connects the Zabbix API in the background, so that the daemon opens and
// registers its subtrees, and answers errors for what needs Zabbix, while
// Zabbix is unreachable at start-up, rather than ending. The attempts
// (version, then login) follow one another after 2 s, doubling up to 60 s;
// the first failure is logged, then a summary every 5 minutes, and the
// connection itself as "Connected to Zabbix API v<version>". A refusal that
// will not pass by itself (a refused certificate or login, kind kRefused)
// ends the process with its text, as it did at start-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/failure_episode.h"
#include "platform/mutex.h"
#include "zabbix/conn.h"

namespace relvane {

class ZabbixConnector {
 public:
  static constexpr std::chrono::seconds kFirstRetry{2};
  static constexpr std::chrono::seconds kRetryCeiling{60};

  // connected runs on the connector's thread once the connection is made.
  ZabbixConnector(zabbix::Connection& conn, std::function<void()> connected);
  ZabbixConnector(const ZabbixConnector&) = delete;
  ZabbixConnector& operator=(const ZabbixConnector&) = delete;
  ~ZabbixConnector();  // stops the attempts and joins

  // The first attempt's outcome, waited for up to `grace`: connected (the
  // caller logs the connection), an error (the caller logs it; attempts
  // go on; kRefused: the caller ends the process) or nothing yet (the
  // attempt goes on and logs its own outcome).
  enum class First { kConnected, kFailed, kPending };
  struct FirstOutcome {
    First first;
    Error error;
  };
  FirstOutcome start(std::chrono::nanoseconds grace) EXCLUDES(mu_);
  // Until the first attempt has ended (within its own time limits), so that
  // the first build meets a connection when Zabbix is only slow.
  void waitFirstAttempt() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  zabbix::Connection& conn_;
  std::function<void()> connected_;
  platform::FailureEpisode episode_;
  platform::Mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> firstOutcome_ GUARDED_BY(mu_);
  bool callerWaiting_ GUARDED_BY(mu_) = false;  // then the caller logs the first outcome
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace relvane
