// How a client's threads share the two jobs of serving the master agent:
// reading the connection and answering its Get and GetNext requests.
//
// The thread that reads a request answers it itself when its session has
// nothing else in hand, so the usual request costs no hand-over between
// threads (on a busy single CPU every hand-over is a context switch). When an
// answer takes longer than takeoverAfter (a value handler waits on a slow
// back end), an idle thread takes over the reading, so answers to our own
// requests (Notify, the reopen after a reconnect), resent requests and a
// lost connection are still seen meanwhile. A session has up to
// maxPerSession requests in hand side by side, so a request the cache can
// answer is not held behind one that waits on the back end; beyond that its
// requests queue, bounded, and are started in arrival order (their answers
// may leave in another order: the master agent matches them by packet id).
// A request whose (session, transaction, packet id) equals one in hand, one
// queued or one just answered is the master agent resending it and is
// dropped, so it causes no second answer and no second back-end call.
//
// Threads are started two at first and more only while others are held by
// slow handlers, up to maxThreads; they live until Stop.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agentx/pdu/header.h"
#include "agentx/pdu/packet.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace relvane::agentx {

// A request's identity. The connection's generation is part of it: a master
// agent that restarted may hand out the same ids again.
struct RequestKey {
  std::uint64_t Generation = 0;
  std::uint32_t SessionID = 0;
  std::uint32_t TransactionID = 0;
  std::uint32_t PacketID = 0;
  bool operator==(const RequestKey&) const = default;
};

// A request from the master agent on its way to a session.
struct Incoming {
  pdu::Header Header;
  std::unique_ptr<pdu::Packet> Packet;  // null when the payload did not decode
  std::uint64_t Generation = 0;         // of the connection it arrived on

  RequestKey key() const { return {Generation, Header.SessionID, Header.TransactionID, Header.PacketID}; }
};

class ServingRoles {
 public:
  enum class Drop { kResent, kQueueFull, kConnectionLost };
  struct Hooks {
    // Blocks until the next request; nothing when the client closes.
    std::function<std::optional<Incoming>()> read;
    // Answers one request.
    std::function<void(Incoming&&)> handle;
    // Told about each request dropped unanswered. announce is false for
    // the later drops of one queue-full spell (until the queue drains), so
    // every drop can be counted and the spell still logged once.
    std::function<void(const Incoming&, Drop, bool announce)> dropped;
    // Runs first on every new thread.
    std::function<void()> threadStart;
  };

  ServingRoles(Hooks hooks, std::chrono::nanoseconds takeoverAfter, std::size_t maxQueued,
               std::size_t maxThreads, std::size_t maxPerSession = 1);
  ~ServingRoles();
  ServingRoles(const ServingRoles&) = delete;
  ServingRoles& operator=(const ServingRoles&) = delete;

  void Start();
  // Waits for the threads to end; the caller first makes read return nothing.
  void Stop();
  // Drops every queued request: the connection they came on is gone.
  void DropQueued();

  // For tests: threads started so far.
  std::size_t threads() const;

 private:
  struct Busy {
    RequestKey key;
  };

  void run(bool first);
  // Reads and answers as reader; returns with the lock held when the reader
  // role was given up (to answer inline) or the client closes. Both let
  // the lock go around every read and every answer.
  void readLoop() REQUIRES(mu_);
  void handleLocked(Incoming item) REQUIRES(mu_);
  // The session has maxPerSession requests in hand.
  bool sessionFull(const RequestKey& key) const REQUIRES(mu_);
  bool isResend(const RequestKey& key) const REQUIRES(mu_);
  void spawnLocked(bool first = false) REQUIRES(mu_);

  Hooks hooks_;
  const std::chrono::nanoseconds takeoverAfter_;
  const std::size_t maxQueued_;
  const std::size_t maxThreads_;
  const std::size_t maxPerSession_;

  mutable platform::Mutex mu_;
  std::condition_variable cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool reading_ GUARDED_BY(mu_) = false;
  std::vector<Busy> busy_ GUARDED_BY(mu_);
  std::deque<Incoming> queue_ GUARDED_BY(mu_);
  bool queueFullReported_ GUARDED_BY(mu_) = false;
  std::array<RequestKey, 16> recent_ GUARDED_BY(mu_){};
  std::size_t recentCount_ GUARDED_BY(mu_) = 0;
  std::size_t recentNext_ GUARDED_BY(mu_) = 0;
  // Idle threads wait with a timeout while requests keep coming (armed_),
  // so one can take over from a slow handler without being woken for every
  // request; after a quiet spell they sleep until woken.
  bool armed_ GUARDED_BY(mu_) = false;
  std::uint64_t inlineStarts_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  std::size_t sleepers_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace relvane::agentx
