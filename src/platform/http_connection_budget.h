// The HTTP server's bound on open connections. At most `bound` are open at
// once; a new connection over it closes the member that has waited longest
// for a request (idle, or still sending one), or is refused when every open
// connection has a request in hand. Reaching the bound begins an episode,
// logged once, with counts when it ends (at three quarters of the bound,
// so that a bound held full does not log a line per displaced connection).
//
// Everything but the counts is for the I/O thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>

namespace relvane::platform {

class ConnectionBudget {
 public:
  // A connection as the budget sees it: closed by the budget to make room.
  class Member {
   public:
    virtual void close() = 0;

   protected:
    ~Member() = default;

   private:
    friend class ConnectionBudget;
    bool open_ = false;
    bool waiting_ = false;
    std::list<Member*>::iterator openPos_;
    std::list<Member*>::iterator waitPos_;
  };

  explicit ConnectionBudget(std::size_t bound);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // A connection was accepted: true when it may join (room was made if the
  // bound was reached), false when it is to be closed at once.
  bool admit();
  // The admitted connection's session takes its place.
  void join(Member& m);
  // Idle or receiving a request: may be displaced. Starts its turn anew at
  // the back of the order.
  void waiting(Member& m);
  // Has a request in hand: not displaced.
  void busy(Member& m);
  // Closed; called by the member's close(), also when the budget closed it.
  void leave(Member& m);
  // Closes every member.
  void closeAll();

  std::size_t bound() const { return bound_; }
  // Members that may be displaced now.
  std::size_t waitingNow() const { return waiting_.size(); }
  // Open connections (any thread).
  std::size_t open() const { return open_.load(); }
  // Since the start (any thread).
  std::uint64_t displaced() const { return displaced_.load(); }
  std::uint64_t refused() const { return refused_.load(); }

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> open_{0};  // admitted, joined or not yet
  std::atomic<std::uint64_t> displaced_{0}, refused_{0};
  std::list<Member*> members_;
  std::list<Member*> waiting_;  // longest waiting first
  bool atBound_ = false;        // an episode is under way
  bool displacing_ = false;
  std::uint64_t episodeDisplaced_ = 0, episodeRefused_ = 0;
};

}  // namespace relvane::platform
