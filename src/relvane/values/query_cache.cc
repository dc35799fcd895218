#include "relvane/values/query_cache.h"

namespace relvane {
namespace {

// One-character prefixes give the two kinds disjoint key spaces.
std::string triggerKey(const std::string& id) { return "t" + id; }
std::string groupKey(const std::string& name) { return "g" + name; }

template <typename Ref>
CachedValue wrap(Ref ref) {
  if (!ref) return std::monostate{};
  return CachedValue(std::move(ref));
}

template <typename Ref>
Ref unwrap(const CachedValue& v) {
  if (const Ref* p = std::get_if<Ref>(&v)) return *p;
  return nullptr;
}

}  // namespace

QCache::QCache(std::chrono::nanoseconds lifeTime, MonoClock now) : lifeTime_(lifeTime), now_(std::move(now)) {}

void QCache::Push(const std::string& triggerID, TriggerRef record) {
  push(triggerKey(triggerID), wrap(std::move(record)));
}

void QCache::Push(const std::string& groupName, HGStatRef stat) { push(groupKey(groupName), wrap(std::move(stat))); }

void QCache::PushStateOnly(const std::string& triggerID, TriggerRef record) {
  if (!record) {
    push(triggerKey(triggerID), std::monostate{});
    return;
  }
  std::string key = triggerKey(triggerID);
  platform::WriterLock lock(mu_);
  auto now = now_();
  auto it = data_.find(key);
  if (it == data_.end()) {
    storeLocked(std::move(key), CacheElem{StateOnlyTrigger{std::move(record)}, now});
    return;
  }
  const CacheElem& e = it->second;
  if (std::holds_alternative<TriggerRef>(e.content) && now - e.created < lifeTime_) return;
  storeLocked(std::move(key), CacheElem{StateOnlyTrigger{std::move(record)}, now});
}

TriggerRef QCache::GetTrigger(const std::string& triggerID) {
  return unwrap<TriggerRef>(get(triggerKey(triggerID), false));
}

CachedTrigger QCache::LookupTrigger(const std::string& triggerID, bool stateOnlySuffices) {
  CachedValue v = get(triggerKey(triggerID), stateOnlySuffices);
  if (const auto* partial = std::get_if<StateOnlyTrigger>(&v)) return {partial->record, true};
  return {unwrap<TriggerRef>(v), false};
}

HGStatRef QCache::GetHGStat(const std::string& groupName) { return unwrap<HGStatRef>(get(groupKey(groupName), false)); }

void QCache::push(std::string key, CachedValue value) {
  platform::WriterLock lock(mu_);
  auto now = now_();
  storeLocked(std::move(key), CacheElem{std::move(value), now});
}

void QCache::storeLocked(std::string key, CacheElem elem) {
  dropExpiredLocked(elem.created);
  stores_.push_back(Stamp{elem.created, key});
  data_.insert_or_assign(std::move(key), std::move(elem));
}

// Each store is looked at once, when it reaches the front: amortised O(1).
void QCache::dropExpiredLocked(TimePoint now) {
  while (!stores_.empty() && now - stores_.front().created >= lifeTime_) {
    const Stamp& oldest = stores_.front();
    // Stamped by this store, and so stale; re-stamped entries stay.
    if (auto it = data_.find(oldest.key); it != data_.end() && it->second.created == oldest.created) data_.erase(it);
    stores_.pop_front();
  }
}

CachedValue QCache::get(const std::string& key, bool acceptStateOnly) {
  platform::WriterLock lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) {
    ++misses_;
    return std::monostate{};
  }
  const CacheElem& e = it->second;
  // A stale entry stays stale until the next Push: the clock is monotonic.
  if (now_() - e.created < lifeTime_ && !std::holds_alternative<std::monostate>(e.content)) {
    if (std::holds_alternative<StateOnlyTrigger>(e.content) && !acceptStateOnly) {
      ++misses_;  // fresh, but not enough for the field asked
      return std::monostate{};
    }
    ++hits_;
    return e.content;
  }
  ++misses_;
  return std::monostate{};
}

bool QCache::freshCompleteLocked(const std::string& key, TimePoint now) const {
  auto it = data_.find(key);
  if (it == data_.end()) return false;
  return std::holds_alternative<TriggerRef>(it->second.content) && now - it->second.created < lifeTime_;
}

std::vector<std::string> QCache::NotFreshTriggers(std::span<const std::string> triggerIDs, std::size_t max,
                                                  std::chrono::nanoseconds margin) const {
  std::vector<std::string> out;
  platform::ReaderLock lock(mu_);
  auto now = now_() + margin;
  for (const auto& id : triggerIDs) {
    if (out.size() >= max) break;
    if (!freshCompleteLocked(triggerKey(id), now)) out.push_back(id);
  }
  return out;
}

bool QCache::PushUnlessFresh(const std::string& triggerID, TriggerRef record) {
  if (!record) return false;
  std::string key = triggerKey(triggerID);
  platform::WriterLock lock(mu_);
  auto now = now_();
  if (freshCompleteLocked(key, now)) return false;
  storeLocked(std::move(key), CacheElem{CachedValue(std::move(record)), now});
  return true;
}

bool QCache::PushRead(const std::string& triggerID, TriggerRef record, TimePoint sentAt) {
  if (!record) return false;
  std::string key = triggerKey(triggerID);
  platform::WriterLock lock(mu_);
  if (auto it = data_.find(key);
      it != data_.end() && std::holds_alternative<TriggerRef>(it->second.content) && it->second.created >= sentAt)
    return false;
  // Stamped like any store, so a record read ahead leaves with its lifetime
  // too. Its stamp may stand behind a later one; it then goes when that
  // one does, a call's time late at most.
  dropExpiredLocked(now_());
  stores_.push_back(Stamp{sentAt, key});
  data_.insert_or_assign(std::move(key), CacheElem{CachedValue(std::move(record)), sentAt});
  return true;
}

std::uint64_t QCache::Length() const {
  platform::ReaderLock lock(mu_);
  return data_.size();
}

QCacheStat QCache::GetCacheStat() const {
  platform::ReaderLock lock(mu_);
  return QCacheStat{hits_, misses_, data_.size()};
}

}  // namespace relvane
