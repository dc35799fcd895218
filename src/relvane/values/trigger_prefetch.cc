#include "relvane/values/trigger_prefetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "agentx/value/oid.h"
#include "relvane/layout/object_address.h"
#include "relvane/layout/object_layout.h"

namespace relvane {
namespace {

constexpr std::size_t kLookAheadFactor = 4;

// Keyed by the OID of field 1; every field gives the same order.
TriggerOrder orderOf(std::vector<std::pair<agentx::OID, const std::string*>>& keyed) {
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto order = std::make_shared<std::vector<std::string>>();
  order->reserve(keyed.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& [oid, id] : keyed) {
    if (seen.insert(*id).second) order->push_back(*id);
  }
  return order;
}

}  // namespace

TriggerOrder walkOrder(const MappingTable::Group& group) {
  std::vector<std::pair<agentx::OID, const std::string*>> keyed;
  keyed.reserve(group.size());
  for (const auto& [addr, meta] : group) keyed.emplace_back(addr.oid(kSuffixField), &meta.TriggerID);
  return orderOf(keyed);
}

TriggerOrder walkOrder(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::pair<agentx::OID, const std::string*>> keyed;
  keyed.reserve(entries.size());
  for (const auto& [tmpl, id] : entries) {
    if (auto addr = ObjectAddress::parse(tmpl)) keyed.emplace_back(addr->oid(kSuffixField), &id);
  }
  return orderOf(keyed);
}

std::vector<std::pair<std::string, WalkPosition>> walkPositions(const TriggerOrder& order) {
  std::vector<std::pair<std::string, WalkPosition>> out;
  if (!order) return out;
  out.reserve(order->size());
  for (std::size_t i = 0; i < order->size(); ++i) out.emplace_back((*order)[i], WalkPosition{order, i});
  return out;
}

std::vector<std::string> prefetchList(const HandlerContext& ctx, const WalkPosition& pos, std::size_t batch) {
  return prefetchList(ctx, *pos.order, pos.index, batch);
}

std::vector<std::string> prefetchList(const HandlerContext& ctx, std::span<const std::string> order,
                                      std::size_t index, std::size_t batch) {
  std::vector<std::string> ids{order[index]};
  if (batch <= 1) return ids;
  std::size_t from = index + 1;
  std::size_t to = std::min(order.size(), from + kLookAheadFactor * batch);
  if (from >= to) return ids;
  auto more = ctx.queryCache.NotFreshTriggers(order.subspan(from, to - from), batch - 1);
  ids.insert(ids.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return ids;
}

Result<TriggerRef> fetchTrigger(const HandlerContext& ctx, const std::string& triggerID, const WalkPosition& pos) {
  if (!pos.order) return fetchTrigger(ctx, triggerID, {}, 0);
  return fetchTrigger(ctx, triggerID, *pos.order, pos.index);
}

Result<TriggerRef> fetchTrigger(const HandlerContext& ctx, const std::string& triggerID,
                                std::span<const std::string> order, std::size_t index) {
  const bool batched =
      ctx.prefetchBatch > 1 && ctx.triggersByIDs && index < order.size() && order[index] == triggerID;
  if (batched && ctx.fetchAhead) return ctx.fetchAhead->read(order, index);
  if (batched) {
    auto ids = prefetchList(ctx, order, index, static_cast<std::size_t>(ctx.prefetchBatch));
    if (ids.size() > 1) {
      auto list = ctx.triggersByIDs(ids);
      if (!list) return fail(std::move(list.error()));
      // Only what was asked for, and each once.
      std::unordered_set<std::string_view> others(ids.begin() + 1, ids.end());
      TriggerRef wanted;
      for (auto& r : *list) {
        if (r.TriggerID == triggerID) {
          if (!wanted) wanted = std::make_shared<const zabbix::Trigger>(std::move(r));
        } else if (others.erase(r.TriggerID) > 0) {
          std::string id = r.TriggerID;
          ctx.queryCache.PushUnlessFresh(id, std::make_shared<const zabbix::Trigger>(std::move(r)));
        }
      }
      if (!wanted)
        return std::unexpected(Error(fmt::format("trigger '{}' not found", triggerID), ErrorKind::kNotFound));
      ctx.queryCache.Push(triggerID, wanted);
      return wanted;
    }
  }
  if (!ctx.triggerByID) return fail(Error("no Zabbix connection"));
  auto one = ctx.triggerByID(triggerID);
  if (!one) return fail(std::move(one.error()));
  auto record = std::make_shared<const zabbix::Trigger>(std::move(*one));
  ctx.queryCache.Push(triggerID, record);
  return record;
}

// One call for a batch of ids; done and its outcome are guarded by the
// FetchAhead's lock.
struct FetchAhead::Read {
  std::vector<std::string> ids;
  bool background = false;
  TimePoint sent{};
  bool done = false;
  std::optional<Error> error;
  std::unordered_map<std::string, TriggerRef> records;

  Result<TriggerRef> answer(const std::string& id) const {
    if (error) return std::unexpected(*error);
    auto it = records.find(id);
    if (it == records.end())
      return std::unexpected(Error(fmt::format("trigger '{}' not found", id), ErrorKind::kNotFound));
    return it->second;
  }
};

FetchAhead::FetchAhead(QCache& cache, Fetch fetch, std::size_t batch, std::size_t inFlight)
    : cache_(cache),
      fetch_(std::move(fetch)),
      batch_(std::max<std::size_t>(batch, 1)),
      stride_(std::max<std::size_t>(batch_ / 4, 1)),
      inFlight_(inFlight) {
  for (std::size_t i = 0; i < inFlight_; ++i) workers_.emplace_back([this] { worker(); });
}

FetchAhead::~FetchAhead() {
  {
    platform::MutexLock lock(mu_);
    stop_ = true;
    for (auto& r : queue_) {
      r->done = true;
      r->error = Error("reading ahead stopped");
      for (const auto& id : r->ids) {
        auto it = reading_.find(id);
        if (it != reading_.end() && it->second == r) reading_.erase(it);
      }
    }
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

FetchAhead::Stats FetchAhead::stats() const {
  platform::MutexLock lock(mu_);
  return stats_;
}

std::size_t FetchAhead::pending() const {
  platform::MutexLock lock(mu_);
  return background_;
}

std::chrono::nanoseconds FetchAhead::marginLocked() const {
  return std::min<std::chrono::nanoseconds>(2 * callTime_, cache_.LifeTime() / 2);
}

std::size_t FetchAhead::callSizeLocked(std::size_t orderSize) const {
  const auto within = std::min<std::chrono::nanoseconds>(cache_.LifeTime() / 2, kReadOrderWithin);
  if (callTime_.count() <= 0 || within.count() <= 0) return batch_;
  // inFlight_ calls of k batches each callTime_ read orderSize within that.
  const double need = static_cast<double>(orderSize) * static_cast<double>(callTime_.count()) /
                      (static_cast<double>(inFlight_ * batch_) * static_cast<double>(within.count()));
  const auto k = static_cast<std::size_t>(std::ceil(std::min(need, static_cast<double>(kMaxCallBatches))));
  return std::max(batch_, std::min(std::max<std::size_t>(k, 1) * batch_, kMaxCallIds));
}

std::vector<std::string> FetchAhead::collectLocked(std::span<const std::string> order, std::size_t from,
                                                   std::size_t max, std::size_t span, bool& reachedEnd,
                                                   std::size_t* end) const {
  std::vector<std::string> out;
  reachedEnd = true;
  if (end) *end = from;
  if (from >= order.size() || max == 0) return out;
  std::size_t to = std::min(order.size(), from + span);
  reachedEnd = to == order.size();
  auto ids = cache_.NotFreshTriggers(order.subspan(from, to - from), max + reading_.size(), marginLocked());
  for (auto& id : ids) {
    if (out.size() >= max) break;
    if (!reading_.contains(id)) out.push_back(std::move(id));
  }
  if (end && !out.empty()) {
    std::size_t i = to;
    while (i > from && order[i - 1] != out.back()) --i;
    *end = i;
  }
  return out;
}

std::shared_ptr<FetchAhead::Read> FetchAhead::startLocked(std::vector<std::string> ids, bool background) {
  auto r = std::make_shared<Read>();
  r->ids = std::move(ids);
  r->background = background;
  for (const auto& id : r->ids) reading_[id] = r;
  if (background) {
    ++background_;
    queue_.push_back(r);
  }
  return r;
}

bool FetchAhead::walkingLocked(std::span<const std::string> order, std::size_t index) {
  if (index % stride_ != 0 || order.empty()) return false;
  if (passes_.size() > 256) passes_.clear();  // orders of replaced registries
  auto [it, fresh] = passes_.try_emplace(order.data(), Pass{index, 0});
  if (fresh) return false;
  Pass& pass = it->second;
  std::size_t last = pass.point;
  pass.point = index;
  if (index < last) pass.aheadTo = 0;  // the walk came back: its next column
  return last < index && index - last <= 2 * stride_;
}

void FetchAhead::aheadLocked(std::span<const std::string> order, std::size_t index) {
  if (stop_ || workers_.empty()) return;
  // A record read ahead that is stale on arrival serves nobody.
  if (2 * callTime_ >= cache_.LifeTime()) return;
  bool started = false;
  const std::size_t size = callSizeLocked(order.size());
  // No further than the calls in flight reach beyond the batch being walked.
  const std::size_t reach = index + 1 + inFlight_ * size + batch_;
  Pass& pass = passes_[order.data()];
  while (background_ < inFlight_) {
    bool reachedEnd = false;
    const std::size_t from = std::max(index + 1, pass.aheadTo);
    if (from >= reach) break;
    std::size_t end = from;
    auto ids = collectLocked(order, from, size, reach - from, reachedEnd, &end);
    if (ids.empty() || (ids.size() < size && !reachedEnd)) break;
    pass.aheadTo = end;
    startLocked(std::move(ids), true);
    started = true;
  }
  if (started) cv_.notify_all();
}

void FetchAhead::served(std::span<const std::string> order, std::size_t index) {
  if (index % stride_ != 0 || index >= order.size()) return;
  platform::MutexLock lock(mu_);
  if (walkingLocked(order, index)) aheadLocked(order, index);
}

Result<TriggerRef> FetchAhead::read(std::span<const std::string> order, std::size_t index) {
  const std::string& id = order[index];
  std::shared_ptr<Read> mine;
  {
    platform::UniqueLock lock(mu_);
    auto it = reading_.find(id);
    if (it != reading_.end()) {
      auto r = it->second;
      ++stats_.waits;
      while (!r->done) lock.wait(cv_);
      // Its call may have been sent before this request came; its answer is
      // served only while younger than the lifetime.
      if (cache_.Now() - r->sent < cache_.LifeTime() || r->error) return r->answer(id);
    }
    // A read that ended after the caller missed the cache stored it there.
    if (auto stored = cache_.GetTrigger(id)) return stored;
    bool reachedEnd = false;
    std::vector<std::string> ids{id};
    auto more = collectLocked(order, index + 1, batch_ - 1, kLookAheadFactor * batch_, reachedEnd);
    ids.insert(ids.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    mine = startLocked(std::move(ids), false);
    if (walkingLocked(order, index)) aheadLocked(order, index);
  }
  run(mine);
  platform::MutexLock lock(mu_);
  return mine->answer(id);
}

void FetchAhead::run(const std::shared_ptr<Read>& r) {
  const TimePoint sent = cache_.Now();
  Result<std::vector<zabbix::Trigger>> list = std::unexpected(Error("no Zabbix connection"));
  if (fetch_) list = fetch_(r->ids);
  const auto took = cache_.Now() - sent;
  std::unordered_map<std::string, TriggerRef> records;
  if (list) {
    std::unordered_set<std::string_view> asked(r->ids.begin(), r->ids.end());
    for (auto& t : *list) {
      if (asked.erase(t.TriggerID) == 0) continue;  // only what was asked for, and each once
      std::string tid = t.TriggerID;
      auto ref = std::make_shared<const zabbix::Trigger>(std::move(t));
      cache_.PushRead(tid, ref, sent);
      records.emplace(std::move(tid), std::move(ref));
    }
  }
  platform::MutexLock lock(mu_);
  r->sent = sent;
  r->records = std::move(records);
  if (!list) r->error = std::move(list.error());
  r->done = true;
  for (const auto& id : r->ids) {
    auto it = reading_.find(id);
    if (it != reading_.end() && it->second == r) reading_.erase(it);
  }
  ++stats_.calls;
  if (r->background) {
    ++stats_.aheadCalls;
    --background_;
  }
  // Smoothed over the last few calls: the margin follows the link and the server.
  callTime_ = callTime_.count() == 0 ? took : (3 * callTime_ + took) / 4;
  cv_.notify_all();
}

void FetchAhead::worker() {
  platform::UniqueLock lock(mu_);
  while (true) {
    while (!stop_ && queue_.empty()) lock.wait(cv_);
    if (stop_) return;
    auto r = queue_.front();
    queue_.pop_front();
    lock.unlock();
    run(r);
    lock.lock();
  }
}

}  // namespace relvane
