// The transaction cache: the values used while one AgentX request is served,
// by transaction key ("<session id>.<transaction id>") and then by trigger id
// or group name (separate key spaces). It remembers the most recent
// transactions by first use: with length L, at most L - 1 transaction keys
// stay after every Push; the oldest leaves with all its values when a new
// key fills the queue. Nothing marks the end of a transaction.
#pragma once

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"
#include "relvane/values/cache_value.h"

namespace relvane {

struct TCacheStat {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

class TCache {
 public:
  // length is the number of OID groups + 2; values below 2 are raised to 2
  // so that the transaction being served is always kept.
  explicit TCache(std::size_t length);
  TCache(const TCache&) = delete;
  TCache& operator=(const TCache&) = delete;

  void Push(const std::string& transactionKey, const std::string& triggerID, TriggerRef record);
  void Push(const std::string& transactionKey, const std::string& groupName, HGStatRef stat);
  void Push(const std::string& transactionKey, const std::string& triggerID, const CachedTrigger& record);

  // nullopt on a miss; a hit returns what was pushed. A state-only trigger
  // record is a miss for GetTrigger, and for LookupTrigger unless it suffices.
  std::optional<TriggerRef> GetTrigger(const std::string& transactionKey, const std::string& triggerID);
  std::optional<CachedTrigger> LookupTrigger(const std::string& transactionKey, const std::string& triggerID,
                                             bool stateOnlySuffices);
  std::optional<HGStatRef> GetHGStat(const std::string& transactionKey, const std::string& groupName);

  TCacheStat GetCacheStat() const EXCLUDES(mu_);
  std::size_t length() const { return length_; }
  // The number of transaction keys remembered now.
  std::size_t Transactions() const EXCLUDES(mu_);

 private:
  void push(const std::string& transactionKey, std::string objectKey, CachedValue value) EXCLUDES(mu_);
  std::optional<CachedValue> get(const std::string& transactionKey, const std::string& objectKey,
                                 bool acceptStateOnly) EXCLUDES(mu_);

  const std::size_t length_;
  mutable platform::SharedMutex mu_;
  // Its capacity, length_, is the number of keys at which the oldest is
  // dropped.
  boost::circular_buffer<std::string> cq_ GUARDED_BY(mu_);
  std::uint64_t hits_ GUARDED_BY(mu_) = 0;
  std::uint64_t misses_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::unordered_map<std::string, CachedValue>> data_ GUARDED_BY(mu_);
};

}  // namespace relvane
