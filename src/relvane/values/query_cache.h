// The query cache: the last API answer for a trigger id or a host-group name,
// served for a fixed lifetime after its last Push on a monotonic clock.
// A stale entry is a miss; it is dropped by a later store once its lifetime
// is over, so the cache holds only what was read within about one lifetime
// (triggers that left the table leave the cache too). Trigger ids and group
// names live in separate key spaces.
//
// Locking: one lock for the cache and its entries, a leaf. Lookups take the
// write lock because they count hits and misses.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "relvane/values/cache_value.h"

namespace relvane {

// One entry of the query cache: the value and the time of its last Push.
// Guarded by the cache's lock, which every access holds.
struct CacheElem {
  CachedValue content;
  std::chrono::steady_clock::time_point created;
};

struct QCacheStat {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t length = 0;
};

class QCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit QCache(std::chrono::nanoseconds lifeTime, MonoClock now = &std::chrono::steady_clock::now);
  QCache(const QCache&) = delete;
  QCache& operator=(const QCache&) = delete;

  // A null reference is stored as nothing (it never hits).
  void Push(const std::string& triggerID, TriggerRef record);
  void Push(const std::string& groupName, HGStatRef stat);
  // A record holding the state fields only; it does not displace a fresh
  // complete record, which holds those fields too.
  void PushStateOnly(const std::string& triggerID, TriggerRef record);

  // The fresh value under the key, or null (a miss).
  TriggerRef GetTrigger(const std::string& triggerID);
  HGStatRef GetHGStat(const std::string& groupName);
  // A fresh trigger record; a state-only one counts only when it suffices.
  CachedTrigger LookupTrigger(const std::string& triggerID, bool stateOnlySuffices);

  // For the batched prefetch; neither counts hits or misses.
  // Up to max of the ids that have no fresh complete record (absent,
  // stale or state-only), in the order given. With a margin, a record that
  // turns stale within it counts as not fresh already.
  std::vector<std::string> NotFreshTriggers(std::span<const std::string> triggerIDs, std::size_t max,
                                            std::chrono::nanoseconds margin = {}) const;
  // Stores a complete record unless a fresh complete one is there already,
  // so a prefetch never prolongs what another fetch stored. True if stored.
  bool PushUnlessFresh(const std::string& triggerID, TriggerRef record);
  // Stores a record read by a call sent at sentAt, its age counted from
  // then; a complete record of a call sent as late or later stays. True if
  // stored.
  bool PushRead(const std::string& triggerID, TriggerRef record, TimePoint sentAt);

  std::chrono::nanoseconds LifeTime() const { return lifeTime_; }
  // The cache's clock.
  TimePoint Now() const { return now_(); }

  // Entries of both kinds, stale ones not yet dropped included.
  std::uint64_t Length() const;
  QCacheStat GetCacheStat() const;

 private:
  void push(std::string key, CachedValue value) EXCLUDES(mu_);
  // Stores under the key, stamped now, and drops what has expired.
  void storeLocked(std::string key, CacheElem elem) REQUIRES(mu_);
  void dropExpiredLocked(TimePoint now) REQUIRES(mu_);
  CachedValue get(const std::string& key, bool acceptStateOnly) EXCLUDES(mu_);
  // The entry holds a complete record younger than lifeTime_.
  bool freshCompleteLocked(const std::string& key, TimePoint now) const REQUIRES_SHARED(mu_);

  const std::chrono::nanoseconds lifeTime_;
  const MonoClock now_;
  mutable platform::SharedMutex mu_;
  std::uint64_t hits_ GUARDED_BY(mu_) = 0;
  std::uint64_t misses_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, CacheElem> data_ GUARDED_BY(mu_);
  // Every store in time order, oldest first: an entry is dropped when the
  // store that stamped it expires (a later store of the key re-stamps it).
  struct Stamp {
    TimePoint created;
    std::string key;
  };
  std::deque<Stamp> stores_ GUARDED_BY(mu_);
};

}  // namespace relvane
