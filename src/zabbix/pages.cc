#include "zabbix/pages.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace relvane::zabbix {
namespace {

// The page's records in the order of its ids; records of ids it did not
// ask for (a server never sends them) go last, in the server's order.
void restoreOrder(std::span<const std::string> pageIDs, std::vector<Trigger>& records) {
  std::unordered_map<std::string_view, std::size_t> rank;
  rank.reserve(pageIDs.size());
  for (std::size_t i = 0; i < pageIDs.size(); ++i) rank.emplace(pageIDs[i], i);
  auto rankOf = [&](const Trigger& t) {
    auto it = rank.find(t.TriggerID);
    return it == rank.end() ? pageIDs.size() : it->second;
  };
  std::stable_sort(records.begin(), records.end(),
                   [&](const Trigger& a, const Trigger& b) { return rankOf(a) < rankOf(b); });
}

}  // namespace

Result<std::vector<Trigger>> readInPages(std::span<const std::string> ids, std::size_t pageSize,
                                         const PageReader& read) {
  if (pageSize == 0) pageSize = std::max<std::size_t>(ids.size(), 1);
  const std::size_t pages = (ids.size() + pageSize - 1) / pageSize;
  // Each slot is written by the one thread that took its page and read
  // after both threads are joined.
  std::vector<std::optional<Result<std::vector<Trigger>>>> results(pages);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    while (!failed.load()) {
      const std::size_t p = next.fetch_add(1);
      if (p >= pages) return;
      auto pageIDs = ids.subspan(p * pageSize, std::min(pageSize, ids.size() - p * pageSize));
      auto records = read(std::vector<std::string>(pageIDs.begin(), pageIDs.end()));
      if (records) {
        restoreOrder(pageIDs, *records);
      } else {
        failed.store(true);
      }
      results[p] = std::move(records);
    }
  };
  if (pages > 1) {
    std::vector<std::jthread> helpers;
    for (int i = 1; i < kPagesInFlight; ++i) helpers.emplace_back(work);
    work();
  } else {
    work();
  }

  // A page left unread is behind a failed one.
  for (auto& r : results)
    if (r && !*r) return fail(std::move(r->error()));
  std::size_t total = 0;
  for (auto& r : results) total += (*r)->size();
  std::vector<Trigger> all;
  all.reserve(total);
  for (auto& r : results) {
    std::move((*r)->begin(), (*r)->end(), std::back_inserter(all));
    r.reset();  // a page's records are freed once moved
  }
  return all;
}

}  // namespace relvane::zabbix
