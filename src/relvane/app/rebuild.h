// Rebuilds of the mapping table and the host-group table from Zabbix: at
// start-up, on the two schedules and on signal 12, each followed by handler
// assignment, whether the rebuild failed or not. No failure here is fatal.
// A query that fails leaves the table it feeds as it was: the host-group
// table on a failed host-group query, the mapping table on a failed or empty
// trigger query, the problem part on a failed problem query. An answer that
// holds no host group (or that nothing matched, kind kNotFound) empties the
// host-group table, and an answer that holds no problem empties the problem
// part. A base build leaves the problem part as the last problem answer
// left it.
//
// Each build logs its own failure, once (the lines of a failure that only
// repeats the last are left to a summary); its callers log nothing more.
// A failed build (not one that found no tagged trigger) is tried again soon:
// after 5 s, then twice as long each time up to 2 minutes (or the rebuild
// interval when shorter), until one succeeds; the regular schedules go on
// meanwhile. When no Zabbix call succeeded during the failed build (Zabbix
// was down), the first call that succeeds afterwards starts the retry at
// once, so the tables come back with Zabbix rather than up to a delay later.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/retry_timer.h"
#include "platform/ticker.h"
#include "relvane/app/daemon.h"
#include "zabbix/call_observer.h"

namespace relvane {

// Host-group table, then the OID part of the mapping table. No tagged
// trigger is the error "triggers not found" of kind kNotFound.
Status rebuildBaseCache(Daemon& d);
// The problem part of the mapping table.
Status rebuildProblemCache(Daemon& d);
// rebuildBaseCache, then rebuildProblemCache unless the first failed (no
// tagged trigger is not a failure); the first error.
Status rebuildCache(Daemon& d);

// What signal 12 runs: rebuildCache, then assignHandlers with the full list.
Status manualRebuild(Daemon& d);

// Whether a build's outcome calls for a retry: any failure but finding no
// tagged trigger, which is an answer, not a failure.
bool needsRetry(const Status& st);

// The first delay of the retries and their ceiling when the base schedule
// is off.
inline constexpr std::chrono::seconds kFirstRetry{5};
inline constexpr std::chrono::minutes kRetryCeiling{2};

// The rebuilds of the running daemon: the start-up build, the two
// schedules, signal 12 and the retries of a failed build.
class Rebuilds {
 public:
  explicit Rebuilds(Daemon& d);
  Rebuilds(const Rebuilds&) = delete;
  Rebuilds& operator=(const Rebuilds&) = delete;

  // The start-up build with its assignment (full list), then the schedules.
  void start();
  // Signal 12: manualRebuild.
  void manual();
  // A Zabbix call succeeded (on any thread; cheap).
  void zabbixAnswered();

 private:
  // A build with its outcome recorded: the retry scheduled or ended.
  Status build(const std::function<Status()>& work);
  void report(const Status& st, std::uint64_t answeredBefore);

  Daemon& d_;
  std::atomic<std::uint64_t> answered_{0};  // successful Zabbix calls
  std::atomic<bool> hurry_{false};          // the next success starts the retry
  platform::RetryTimer retry_;
  std::vector<std::unique_ptr<platform::Ticker>> tickers_;
};

// The client's call observer in the daemon: the figures of /metrics, and
// the rebuilds told of each successful query (not of the version and login
// exchanges: the connection is made only after both, and says so itself
// through answered()).
class ZabbixCalls final : public zabbix::CallObserver {
 public:
  explicit ZabbixCalls(zabbix::CallObserver& figures) : figures_(figures) {}
  // Once the rebuilds exist; calls before are only counted.
  void watch(Rebuilds* builds) { builds_.store(builds, std::memory_order_release); }
  void callDone(std::string_view method, zabbix::CallOutcome outcome, std::chrono::nanoseconds latency,
                std::size_t answerBytes) override;
  void relogin() override { figures_.relogin(); }
  // Zabbix answered (the connection was made).
  void answered();

 private:
  zabbix::CallObserver& figures_;
  std::atomic<Rebuilds*> builds_{nullptr};
};

}  // namespace relvane
