#include "relvane/values/transaction_cache.h"

#include <algorithm>

namespace relvane {
namespace {

std::string triggerKey(const std::string& id) { return "t" + id; }
std::string groupKey(const std::string& name) { return "g" + name; }

}  // namespace

TCache::TCache(std::size_t length) : length_(std::max<std::size_t>(length, 2)), cq_(length_) {}

void TCache::Push(const std::string& transactionKey, const std::string& triggerID, TriggerRef record) {
  push(transactionKey, triggerKey(triggerID), CachedValue(std::move(record)));
}

void TCache::Push(const std::string& transactionKey, const std::string& groupName, HGStatRef stat) {
  push(transactionKey, groupKey(groupName), CachedValue(std::move(stat)));
}

void TCache::Push(const std::string& transactionKey, const std::string& triggerID, const CachedTrigger& record) {
  CachedValue v = record.stateOnly ? CachedValue(StateOnlyTrigger{record.record}) : CachedValue(record.record);
  push(transactionKey, triggerKey(triggerID), std::move(v));
}

std::optional<TriggerRef> TCache::GetTrigger(const std::string& transactionKey, const std::string& triggerID) {
  auto v = get(transactionKey, triggerKey(triggerID), false);
  if (!v) return std::nullopt;
  if (const TriggerRef* p = std::get_if<TriggerRef>(&*v)) return *p;
  return TriggerRef{};
}

std::optional<CachedTrigger> TCache::LookupTrigger(const std::string& transactionKey, const std::string& triggerID,
                                                   bool stateOnlySuffices) {
  auto v = get(transactionKey, triggerKey(triggerID), stateOnlySuffices);
  if (!v) return std::nullopt;
  if (const auto* partial = std::get_if<StateOnlyTrigger>(&*v)) return CachedTrigger{partial->record, true};
  if (const TriggerRef* p = std::get_if<TriggerRef>(&*v)) return CachedTrigger{*p, false};
  return CachedTrigger{};
}

std::optional<HGStatRef> TCache::GetHGStat(const std::string& transactionKey, const std::string& groupName) {
  auto v = get(transactionKey, groupKey(groupName), false);
  if (!v) return std::nullopt;
  if (const HGStatRef* p = std::get_if<HGStatRef>(&*v)) return *p;
  return HGStatRef{};
}

void TCache::push(const std::string& transactionKey, std::string objectKey, CachedValue value) {
  platform::WriterLock lock(mu_);
  auto [it, fresh] = data_.try_emplace(transactionKey);
  if (fresh) cq_.push_back(transactionKey);
  it->second.insert_or_assign(std::move(objectKey), std::move(value));
  if (cq_.full()) {
    data_.erase(cq_.front());
    cq_.pop_front();
  }
}

std::optional<CachedValue> TCache::get(const std::string& transactionKey, const std::string& objectKey,
                                       bool acceptStateOnly) {
  platform::WriterLock lock(mu_);
  if (auto tx = data_.find(transactionKey); tx != data_.end()) {
    if (auto v = tx->second.find(objectKey);
        v != tx->second.end() && (acceptStateOnly || !std::holds_alternative<StateOnlyTrigger>(v->second))) {
      ++hits_;
      return v->second;
    }
  }
  ++misses_;
  return std::nullopt;
}

TCacheStat TCache::GetCacheStat() const {
  platform::ReaderLock lock(mu_);
  return TCacheStat{hits_, misses_};
}

std::size_t TCache::Transactions() const {
  platform::ReaderLock lock(mu_);
  return cq_.size();
}

}  // namespace relvane
