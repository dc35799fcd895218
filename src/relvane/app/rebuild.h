// Rebuilds of the mapping table and the host-group table from Zabbix: at
// start-up, on the two schedules and on signal 12, each followed by handler
// assignment, whether the rebuild failed or not. No failure here is fatal.
// A query that fails leaves the table it feeds as it was: the host-group
// table on a failed host-group query, the mapping table on a failed or empty
// trigger query, the problem part on a failed problem query. An answer that
// holds no host group (or says "No results were found") empties the
// host-group table, and an answer that holds no problem empties the problem
// part. A base build leaves the problem part as the last problem answer
// left it.
//
// A failed build (not one that found no tagged trigger) is tried again soon:
// after 5 s, then twice as long each time up to the rebuild interval, until
// one succeeds; the regular schedules go on meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/retry_timer.h"
#include "platform/ticker.h"
#include "relvane/app/daemon.h"

namespace relvane {

// Host-group table, then the OID part of the mapping table. No tagged
// trigger is the error "triggers not found" of kind kNotFound.
Status rebuildBaseCache(Daemon& d);
// The problem part of the mapping table.
Status handleProblemTriggers(Daemon& d);
// handleProblemTriggers, logging its failure once more.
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
inline constexpr std::chrono::hours kRetryCeilingWithoutSchedule{1};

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

 private:
  void report(const Status& st);

  Daemon& d_;
  platform::RetryTimer retry_;
  std::vector<std::unique_ptr<platform::Ticker>> tickers_;
};

}  // namespace relvane
