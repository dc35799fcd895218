// One AgentX session carried by a Client: it opens itself, registers one
// subtree, sends notifications, answers Get and GetNext through its Handler,
// and restores itself after the client reconnected.
//
// Every request waits for the master agent's answer at most the session
// timeout (15 s when none is set); running out of time fails with an error
// of kind ErrorKind::kTimeout, so callers can tell "no answer" from a
// refusal by the master agent (an error code in its Response, of kind
// ErrorKind::kRefused) and from a connection that is lost or not standing
// (ErrorKind::kUnavailable).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agentx/handler.h"
#include "agentx/pdu/header_packet.h"
#include "agentx/pdu/response.h"
#include "agentx/pdu/variable.h"
#include "agentx/value/oid.h"
#include "platform/error.h"
#include "platform/failure_episode.h"
#include "platform/mutex.h"
#include "platform/published.h"

namespace relvane::agentx {

class Client;
namespace pdu {
class GetBulk;
}

class Session {
 public:
  Session(Client* client, std::chrono::nanoseconds timeout) : client_(client), timeout_(timeout) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The handler slot: replaced whole; a handle() already running keeps the
  // handler it took. Null until one is installed, and null again when the
  // owner cannot tell what the subtree holds: every Get and GetNext is then
  // answered processingError, never a value or the end of the subtree. A
  // replaced handler is freed outside the slot's lock.
  void SetHandler(std::shared_ptr<agentx::Handler> handler) {
    if (handler) warnedNoHandler_.store(false);
    auto replaced = handler_.exchange(std::move(handler));
  }
  std::shared_ptr<agentx::Handler> Handler() const { return handler_.load(); }

  // Registers the subtree (no range, no upper bound, default context).
  // Fails with "session %d is already registered" after a success, sending
  // nothing; a refusal is the printed error code ("ErrorDuplicateRegistration").
  Status Register(std::uint8_t priority, const OID& subtree) EXCLUDES(packetsMu_);
  // Sends the varbinds unchanged (sysUpTime.0, snmpTrapOID.0 first) and waits
  // for the master agent's answer. Safe from any thread. It leaves only
  // under an id that the connection standing now gave: while the client
  // reconnects and reopens, it waits for the reopened id. It is sent once
  // more, after that wait, when it could not be written or the master agent
  // answered notOpen (it raced a reconnect). All of it within the session
  // timeout. With openBy, waiting for a session ends then at the latest:
  // the caller must know by then whether anything was written.
  Status Notify(const pdu::Variables& variables,
                std::optional<std::chrono::steady_clock::time_point> openBy = std::nullopt);
  // The id the master agent assigned (0 before open).
  std::uint32_t ID() const { return sessionID_.load(); }
  // Register succeeded once (the reopen after a reconnect repeats it).
  bool Registered() EXCLUDES(packetsMu_) {
    platform::MutexLock lock(packetsMu_);
    return registerRequestPacket_.has_value();
  }
  // Registered on the connection of that generation, and not closed since.
  bool RegisteredOn(std::uint64_t generation) const { return generation != 0 && registeredOn_.load() == generation; }

  // A GetBulk answers at most this many varbinds (all non-repeaters and at
  // least one row of the repeaters whatever their number): each is a
  // lookup, perhaps a Zabbix call, and the master agent asks again for more.
  static constexpr std::size_t kMaxBulkVarbinds = 1000;

  // The answer to a request the client received for this session: Get,
  // GetNext, GetBulk, or a PDU of an SNMP SET. TestSet is answered
  // notWritable (index 1: every object is read-only), CommitSet noError,
  // UndoSet undoFailed; a CleanupSet gets no answer (a HeaderPacket
  // without payload).
  pdu::HeaderPacket handle(const pdu::HeaderPacket& request);
  // The same answer, encoded straight onto the end of out (header included),
  // as HeaderPacket::AppendBinary would encode handle()'s result; out is
  // left as it was for a request that gets no answer. A varbind that does
  // not encode fails it and leaves out as it was.
  Status answerInto(const pdu::Header& header, const pdu::Packet* request, pdu::Bytes& out);

 private:
  friend class Client;

  Status open(const OID& id, std::string_view description) EXCLUDES(packetsMu_);
  // Re-send the stored Open and Register after a reconnect; two steps, so a
  // failed Register can be tried again without opening yet another session.
  // Both are sent on the connection of that generation only. reopenOpen
  // gives the new id (none when no Open is stored) without taking it: the
  // client files the session under it first, then calls opened(), so an
  // answer to a Notify under the new id always finds the session.
  Result<std::optional<std::uint32_t>> reopenOpen(std::uint64_t generation);
  Status reopenRegister(std::uint64_t generation);
  // Sends the stored request again under the current session id and gives
  // the answer's header; none when no request is stored.
  Result<std::optional<pdu::Header>> resend(std::optional<pdu::HeaderPacket> Session::*stored,
                                            std::string_view failure, std::uint64_t generation)
      EXCLUDES(packetsMu_);
  // The id and the connection it is valid on, once the standing connection
  // gave one; none when the deadline passes first.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> openID(std::chrono::steady_clock::time_point deadline);
  // A new id from the master agent's answer to an Open on that connection.
  void opened(std::uint32_t id, std::uint64_t generation);
  // The master agent ended the session (id given: only while it still has
  // that id) or the connection was lost: not open, not registered, until
  // reopened. Notify waits for the reopen meanwhile.
  void closed(std::optional<std::uint32_t> id = std::nullopt);

  template <typename Sink>
  void answer(const pdu::Header& header, const pdu::Packet* request, Sink& sink);
  // A handler's error, and the end of a request the handler served.
  void handlingFailed(const Error& err);
  void handlingDone();
  template <typename Sink>
  void answerBulk(const pdu::GetBulk& bulk, const pdu::Header& header, agentx::Handler* handler, Sink& sink);

  SharedSlot<agentx::Handler> handler_;
  platform::FailureEpisode handlingFailures_;
  Client* client_;
  // Written under openMu_ with openedOn_, read alone anywhere.
  std::atomic<std::uint32_t> sessionID_{0};
  std::chrono::nanoseconds timeout_;
  // The "no handler" warning is written once per stretch without a handler,
  // not once per request.
  std::atomic<bool> warnedNoHandler_{false};
  // A refused SET is logged once per session; a manager may keep trying.
  std::atomic<bool> warnedSet_{false};

  // Taken before the client's connection lock (openID reads the
  // generation standing now under it).
  platform::Mutex openMu_;
  std::condition_variable openCv_;  // signalled when a new id is given
  std::uint64_t openedOn_ GUARDED_BY(openMu_) = 0;  // connection generation of sessionID_; 0: none
  // Connection generation the Register was last answered on; 0: none.
  std::atomic<std::uint64_t> registeredOn_{0};

  platform::Mutex packetsMu_;  // a leaf
  std::optional<pdu::HeaderPacket> openRequestPacket_ GUARDED_BY(packetsMu_);
  std::optional<pdu::HeaderPacket> registerRequestPacket_ GUARDED_BY(packetsMu_);
};

// The error of a Response carrying an error code: its printed form
// ("ErrorDuplicateRegistration"); none for a success or another payload.
Status checkError(const pdu::HeaderPacket& packet);

}  // namespace relvane::agentx
