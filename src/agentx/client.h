// One stream connection to the SNMP master agent, speaking AgentX as a
// subagent. A requester (Open, Register, Notify) writes its own PDU and waits
// for the response with its packet id; whichever thread reads the connection
// hands that response over. The master agent's Get and GetNext are read and
// answered by a few serving threads (see serving_roles.h): usually the
// thread that read a request answers it and writes the answer itself, and a
// slow value handler never stops the reading, so responses, resent requests
// and a lost connection are seen while it waits. A session has a few
// requests in hand side by side (started in arrival order, the rest
// queued), so a slow one does not hold the others.
//
// Choices beyond the bare protocol:
// - request() waits at most Timeout (15 s when not positive) for the answer;
//   a PDU that cannot be encoded or written fails its request at once, and
//   so do the requests in flight when the connection is lost (kind
//   kUnavailable, as for a client not open or a connection since replaced). A request is
//   bound to the connection it was meant for (its generation): once another
//   connection stands it is not sent, so no PDU leaves under a session id
//   that the connection now standing has not opened.
// - A request that the master agent resends while we are still answering it
//   (same session, transaction and packet id) is dropped: one answer and one
//   value lookup per request. Requests that arrived on a connection that has
//   since been lost are dropped, not answered on the new one.
// - A Get/GetNext whose payload does not decode is answered with a Response
//   carrying parseError; the stream stays in step since the header said how
//   long the payload was.
// - While the master agent stays unreachable, the first failed attempt to
//   connect is logged, then one line per ReconnectLogEvery with the count
//   of the attempts that failed meanwhile, and a last one when it is back.
// - Any read failure other than our own Close reconnects, as end of stream
//   and reset do; so does a payload length beyond kMaxPayload, which no
//   master agent sends and after which the stream cannot be trusted.
// - The reopen after a reconnect does not hold the session lock while it
//   waits for the master agent, and a session whose reopen fails is tried
//   again (every ReconnectInterval, doubling up to 30 s) for as long as the
//   connection stands: a subtree is never left unregistered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "agentx/connection.h"
#include "agentx/observer.h"
#include "agentx/pdu/header_packet.h"
#include "agentx/serving_roles.h"
#include "agentx/session.h"
#include "agentx/value/oid.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace relvane::agentx {

class Client {
 public:
  static constexpr std::uint32_t kMaxPayload = 1 << 20;

  std::string Net = "unix";
  std::string Address;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ReconnectInterval{std::chrono::seconds(1)};
  // How often repeated failures to connect again are summed up in the log.
  std::chrono::nanoseconds ReconnectLogEvery{std::chrono::minutes(1)};
  OID NameOID;
  std::string Name;
  // Told about requests, drops and reconnects; set before Open, or null.
  ClientObserver* Observer = nullptr;

  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and starts the threads; a failed connect starts nothing.
  Status Open();
  // A new session, opened with NameOID and Name and filed under its id.
  Result<std::shared_ptr<agentx::Session>> Session();
  // Sends a request PDU (its packet id is assigned here) and waits for the
  // response with the same packet id.
  Result<pdu::HeaderPacket> request(pdu::HeaderPacket packet);
  // request() on the connection of one generation only (see Generation):
  // when another connection stands, nothing is sent. Waits for the answer
  // until deadline at most. written tells whether the PDU went out, so a
  // caller knows when a failure left the master agent untouched.
  Result<pdu::HeaderPacket> requestOn(std::uint64_t generation, pdu::HeaderPacket packet,
                                      std::chrono::steady_clock::time_point deadline, bool& written);
  // The connection standing now, by its number: bumped when it is lost and
  // again when a new one stands. A session id is valid on the generation
  // whose Open gave it.
  std::uint64_t Generation() EXCLUDES(cMutex_);
  // The wait for one answer: Timeout, or 15 s when it is not positive.
  std::chrono::nanoseconds requestWait() const;

  // A request of session under sessionID, on the connection of generation,
  // was answered notOpen: the master agent no longer knows the session, so
  // it is handled as if closed by the master agent.
  void notOpen(const agentx::Session* session, std::uint32_t sessionID, std::uint64_t generation);

  // Stops the threads and closes the connection. The daemon never closes a
  // client; tests do. No session call may be in flight or follow.
  void Close();

  // Sessions registered on the connection that stands now; 0 while the
  // connection is lost and until each session is registered again.
  std::size_t RegisteredSubtrees() EXCLUDES(cMutex_, sMutex_);

 private:
  using ResponseChan = platform::Channel<Result<pdu::HeaderPacket>>;
  struct Pending {
    std::shared_ptr<ResponseChan> responseChan;
    std::chrono::steady_clock::time_point sent;
  };
  // The connection standing now and its number (see Generation).
  struct Link {
    std::shared_ptr<Connection> connection;
    std::uint64_t generation = 0;  // bumped on every loss and every new connection
  };

  std::shared_ptr<Connection> currentConnection() EXCLUDES(cMutex_);
  Link current() EXCLUDES(cMutex_);

  // The serving threads' reading: the next Get/GetNext (or a Response
  // nobody waits for); reconnects on loss. Nothing once closing.
  std::optional<Incoming> readRequest();
  void answer(Incoming&& in);
  void dropped(const Incoming& in, ServingRoles::Drop why, bool announce = true);
  // Fails every request waiting for an answer on the lost connection.
  void failPending(const std::string& why) EXCLUDES(pendingMu_);
  // Connects again until it works or the client closes; false when closed.
  bool reconnect();
  // The sessions to open and register again, worked through by one thread
  // (reopenLoop) for the connection of reopenGeneration_. A reconnect
  // replaces the list; a Close adds its session.
  struct Reopen {
    std::shared_ptr<agentx::Session> session;
    bool afterClose = false;  // the master agent closed it; the connection stands
  };
  void postReopen(std::uint64_t generation, std::vector<Reopen> sessions) EXCLUDES(reopenMu_);
  void reopenLoop();
  void reopen(const Reopen& what, std::uint64_t generation);
  std::vector<std::shared_ptr<agentx::Session>> sessionsEverOpened() EXCLUDES(sMutex_);
  // The master agent ended a session (a Close, read on the connection of
  // generation): it leaves the table and is opened again.
  void closedByMaster(std::uint32_t sessionID, std::uint64_t generation, const std::string& reason);
  void sessionEnded(const std::shared_ptr<agentx::Session>& session, std::uint32_t sessionID,
                    std::uint64_t generation, const std::string& reason);
  // The reconnect's log: the first failure, then a sum of the repeats.
  struct RetryLog {
    std::size_t unreported = 0;
    std::string last;
    std::chrono::steady_clock::time_point lastLine;
  };
  void reconnectFailed(RetryLog& log, const std::string& error);
  // Waits d, or less when the client closes or the connection changes.
  bool pause(std::chrono::nanoseconds d, std::uint64_t generation) EXCLUDES(closeMu_, cMutex_);

  // Taken before sMutex_ (the reopen files a session while the connection
  // it was opened on stands), after a session's open lock (Session::openID
  // reads the generation standing now) and after closeMu_ (pause).
  platform::SharedMutex cMutex_ ACQUIRED_BEFORE(sMutex_) ACQUIRED_AFTER(Session::openMu_);
  Link link_ GUARDED_BY(cMutex_);
  // Replaced only by the reading thread (at Open, before it runs, and in
  // its own reconnect), and read only by it.
  std::unique_ptr<BufferedReader> reader_;

  platform::SharedMutex sMutex_;
  std::map<std::uint32_t, std::shared_ptr<agentx::Session>> sessions_ GUARDED_BY(sMutex_);
  std::vector<std::shared_ptr<agentx::Session>> allSessions_ GUARDED_BY(sMutex_);  // every session ever opened

  platform::Mutex pendingMu_;
  std::map<std::uint32_t, Pending> pending_ GUARDED_BY(pendingMu_);
  std::uint32_t nextPacketID_ GUARDED_BY(pendingMu_) = 0;

  std::unique_ptr<ServingRoles> roles_;
  std::thread reopenThread_;
  platform::Mutex reopenMu_;
  std::condition_variable reopenCv_;
  std::uint64_t reopenGeneration_ GUARDED_BY(reopenMu_) = 0;
  std::vector<Reopen> toReopen_ GUARDED_BY(reopenMu_);

  std::atomic<bool> connected_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> closing_{false};
  // Guards no member: the waits of pause and reconnect on closeCv_, which
  // the close and a new generation wake (closing_ is atomic).
  platform::Mutex closeMu_ ACQUIRED_BEFORE(cMutex_);
  std::condition_variable closeCv_;
};

}  // namespace relvane::agentx
