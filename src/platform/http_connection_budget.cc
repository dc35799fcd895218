#include "platform/http_connection_budget.h"

#include <algorithm>
#include <vector>

#include "platform/log.h"

namespace relvane::platform {

ConnectionBudget::ConnectionBudget(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

bool ConnectionBudget::admit() {
  if (open_.load() >= bound_) {
    if (!atBound_) {
      atBound_ = true;
      episodeDisplaced_ = episodeRefused_ = 0;
      logf("HTTP connection limit of {} reached: closing the connections that wait longest", bound_);
    }
    if (waiting_.empty()) {
      // Every connection has a request in hand: this one waits for nothing.
      ++refused_;
      ++episodeRefused_;
      return false;
    }
    ++displaced_;
    ++episodeDisplaced_;
    displacing_ = true;
    waiting_.front()->close();
    displacing_ = false;
  }
  ++open_;
  return true;
}

void ConnectionBudget::join(Member& m) {
  m.open_ = true;
  m.openPos_ = members_.insert(members_.end(), &m);
}

void ConnectionBudget::waiting(Member& m) {
  if (m.waiting_) waiting_.erase(m.waitPos_);
  m.waiting_ = true;
  m.waitPos_ = waiting_.insert(waiting_.end(), &m);
}

void ConnectionBudget::busy(Member& m) {
  if (!m.waiting_) return;
  waiting_.erase(m.waitPos_);
  m.waiting_ = false;
}

void ConnectionBudget::leave(Member& m) {
  if (!m.open_) return;
  busy(m);
  members_.erase(m.openPos_);
  m.open_ = false;
  --open_;
  if (atBound_ && !displacing_ && open_.load() <= bound_ * 3 / 4) {
    atBound_ = false;
    logf("HTTP connections below the limit again: {} closed to make room, {} refused", episodeDisplaced_,
         episodeRefused_);
  }
}

void ConnectionBudget::closeAll() {
  std::vector<Member*> all(members_.begin(), members_.end());  // close() edits the list
  for (auto* m : all) m->close();
}

}  // namespace relvane::platform
