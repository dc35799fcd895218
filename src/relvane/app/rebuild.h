// Rebuilds of the mapping table and the host-group table from Zabbix: at
// start-up, on the two schedules and on signal 12, each followed by handler
// assignment, whether the rebuild failed or not. No failure here is fatal.
// A query that fails leaves the table it feeds as it was: the host-group
// table on a failed host-group query, the mapping table on a failed or empty
// trigger query, the problem part on a failed problem query. An answer that
// holds no host group (or says "No results were found") empties the
// host-group table, and a base build drops the problem part until the
// problem build that follows it, which adds nothing when no trigger is in
// problem.
#pragma once

#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/ticker.h"
#include "relvane/app/daemon.h"

namespace relvane {

// Host-group table, then the OID part of the mapping table.
Status rebuildBaseCache(Daemon& d);
// The problem part of the mapping table.
Status handleProblemTriggers(Daemon& d);
// handleProblemTriggers, logging its failure once more.
Status rebuildProblemCache(Daemon& d);
// rebuildBaseCache, then rebuildProblemCache only if the first succeeded.
Status rebuildCache(Daemon& d);

// The start-up build: rebuildCache, assignHandlers with the full list, then
// the schedules. Returns the schedule threads (they run until the process ends).
std::vector<std::unique_ptr<platform::Ticker>> rebuildCacheAndSchedule(Daemon& d);
std::vector<std::unique_ptr<platform::Ticker>> rebuildCacheWithSchedule(Daemon& d);

// What signal 12 runs: rebuildCache, then assignHandlers with the full list.
void manualRebuild(Daemon& d);

}  // namespace relvane
