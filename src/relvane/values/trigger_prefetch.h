// Batched prefetch of trigger records (ZabbixAPI.PrefetchBatch). A walk asks
// for every trigger of a subtree once per column; fetched one at a time, a
// column of many triggers can outlast CacheLifeTime, and then every column
// fetches them all again. With a batch of N > 1, a trigger that misses both
// caches is fetched in one "trigger.get" together with up to N - 1 of the
// triggers that follow it in its registry and have no fresh record; those go
// into the query cache, where they serve like records fetched one by one.
//
// FetchAhead takes the calls off a walk's path: while the walk is served
// from one batch, the next batches along its order are read on background
// threads, and a miss of a trigger being read waits for that read instead
// of asking again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mutex.h"

#include "platform/error.h"
#include "relvane/tables/mapping_table.h"
#include "relvane/values/handler_context.h"
#include "zabbix/triggers.h"

namespace relvane {

// The trigger ids of one registry in the order a walk meets them, each once.
using TriggerOrder = std::shared_ptr<const std::vector<std::string>>;

// Where a trigger stands in an order of its own holding (a handler made
// alone, see createTriggerHandler); a registry's handlers share one order
// instead (TriggerHandlers).
struct WalkPosition {
  TriggerOrder order;
  std::size_t index = 0;
};

// The order of a trigger subtree given its mapping-table group: by the OID
// of one field (the same order for every column), a trigger that appears
// again kept at its first place.
TriggerOrder walkOrder(const MappingTable::Group& group);
// The same from (OID template text, trigger id) entries; templates that give
// no address (ObjectAddress::parse) are left out.
TriggerOrder walkOrder(const std::vector<std::pair<std::string, std::string>>& entries);

// Each trigger's position in the order (the first, for one listed twice).
std::vector<std::pair<std::string, WalkPosition>> walkPositions(const TriggerOrder& order);

// The triggers to fetch for a miss at pos: its own first, then the following
// ones without a fresh complete record in the query cache, up to `batch` in
// all. At most 4 x batch following entries are looked at, so a miss costs a
// bounded look at the cache.
std::vector<std::string> prefetchList(const HandlerContext& ctx, const WalkPosition& pos, std::size_t batch);
// The same for the trigger at index of order.
std::vector<std::string> prefetchList(const HandlerContext& ctx, std::span<const std::string> order,
                                      std::size_t index, std::size_t batch);

// The record of triggerID after a miss in both caches, stored in the query
// cache. With prefetch on and ctx.fetchAhead, FetchAhead::read. With
// prefetch on and others to fetch along, one ctx.triggersByIDs call; the
// others go into the query cache unless a fresh complete record is there
// already, and a requested trigger that the answer lacks is "trigger '<id>'
// not found" of kind kNotFound, as from the query by id. Otherwise
// ctx.triggerByID.
Result<TriggerRef> fetchTrigger(const HandlerContext& ctx, const std::string& triggerID, const WalkPosition& pos);
// The same at index of order; an empty order is no prefetch.
Result<TriggerRef> fetchTrigger(const HandlerContext& ctx, const std::string& triggerID,
                                std::span<const std::string> order, std::size_t index);

// Reads of trigger records by id, in batches along a walk's order, some of
// them ahead of the walk on background threads. Every record goes into the
// query cache with its age counted from when its call was sent, so nothing
// is served older than CacheLifeTime however long the call took.
//
// A walk is seen when a registry's handlers are served at successive points
// a quarter batch apart; then the triggers ahead that would not be fresh when
// the walk reaches them (turning stale within twice the recent call time)
// are read ahead in whole calls, at most `inFlight` background calls at a
// time and no further than those calls reach beyond the batch being walked,
// never past the end of the order, and within one pass of the walk through
// the order (one column) never twice. A single Get never reads ahead.
//
// A call ahead carries one batch, or as many batches (up to
// kMaxCallBatches, and kMaxCallIds ids unless one batch is larger) as it
// takes for the calls in flight to read the whole order within half a
// lifetime, or kReadOrderWithin if shorter, at the recent call time: the
// walk's first column waits for little, and a walk comes back
// to a trigger once per column, and only an order read faster than the
// lifetime serves the next columns from the cache. Across a slow link the
// calls grow, so they are fewer and each round trip brings more.
//
// Locking: mu_ is taken before the query cache's lock, never inside it, and
// never held across a call.
class FetchAhead {
 public:
  using Fetch = std::function<Result<std::vector<zabbix::Trigger>>(const std::vector<std::string>& ids)>;
  static constexpr std::size_t kInFlight = 4;
  static constexpr std::size_t kMaxCallBatches = 8;
  static constexpr std::size_t kMaxCallIds = 1000;  // the largest PrefetchBatch
  static constexpr std::chrono::seconds kReadOrderWithin{1};

  // fetch must outlive this object; batch is ZabbixAPI.PrefetchBatch.
  FetchAhead(QCache& cache, Fetch fetch, std::size_t batch, std::size_t inFlight = kInFlight);
  // Waits for the background calls running; queued ones fail.
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // The record of order[index], in neither cache: from the read in flight
  // that holds it (waited for; its own read when that answer would be
  // older than CacheLifeTime), else from the query cache if a read ended
  // since the caller looked, else from a read of it and of the following
  // triggers without a record fresh enough, which starts the reads ahead
  // when a walk is moving. Errors as fetchTrigger's.
  Result<TriggerRef> read(std::span<const std::string> order, std::size_t index);
  // order[index] was served from a cache.
  void served(std::span<const std::string> order, std::size_t index);

  struct Stats {
    std::uint64_t calls = 0;       // every trigger.get made here
    std::uint64_t aheadCalls = 0;  // of those, made in the background
    std::uint64_t waits = 0;       // misses that waited for a read in flight
  };
  Stats stats() const;
  // Background reads queued or running.
  std::size_t pending() const;

 private:
  struct Read;
  using TimePoint = std::chrono::steady_clock::time_point;

  void worker();
  void run(const std::shared_ptr<Read>& r);
  // Up to max ids of the `span` ids of order from `from` on without a
  // record fresh for the margin and not being read; reachedEnd when the
  // look ended at the order's end, end the place after the last one taken.
  std::vector<std::string> collectLocked(std::span<const std::string> order, std::size_t from, std::size_t max,
                                         std::size_t span, bool& reachedEnd, std::size_t* end = nullptr) const
      REQUIRES(mu_);
  std::shared_ptr<Read> startLocked(std::vector<std::string> ids, bool background) REQUIRES(mu_);
  // Whether the walk through order is moving: index a stride point and the
  // one before it seen lately.
  bool walkingLocked(std::span<const std::string> order, std::size_t index) REQUIRES(mu_);
  void aheadLocked(std::span<const std::string> order, std::size_t index) REQUIRES(mu_);
  std::chrono::nanoseconds marginLocked() const REQUIRES(mu_);
  // The ids a call ahead carries for an order of orderSize triggers.
  std::size_t callSizeLocked(std::size_t orderSize) const REQUIRES(mu_);

  QCache& cache_;
  const Fetch fetch_;
  const std::size_t batch_;
  const std::size_t stride_;
  const std::size_t inFlight_;

  mutable platform::Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Read>> queue_ GUARDED_BY(mu_);
  std::size_t background_ GUARDED_BY(mu_) = 0;  // queued or running
  std::unordered_map<std::string, std::shared_ptr<Read>> reading_ GUARDED_BY(mu_);
  // A walk's pass through an order (by the order's first element): the last
  // stride point served, and where the reads ahead of this pass end. Reads
  // ahead only move forward within a pass, so none asks twice for a trigger
  // the pass has read; a pass ends when the walk starts the order again.
  struct Pass {
    std::size_t point = 0;
    std::size_t aheadTo = 0;
  };
  std::unordered_map<const std::string*, Pass> passes_ GUARDED_BY(mu_);
  std::chrono::nanoseconds callTime_ GUARDED_BY(mu_){0};  // recent call time, smoothed
  Stats stats_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_;
};

}  // namespace relvane
