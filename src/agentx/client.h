// One stream connection to the SNMP master agent, speaking AgentX as a
// subagent. Three threads per client: the transmitter writes PDUs, the
// receiver reads them (and reconnects when the master agent goes away), the
// dispatcher matches responses to requests by packet id and hands Get and
// GetNext to the session they address. The hand-offs between them are
// rendezvous; only the answer to a requester sits in a one-slot queue, so a
// requester that gave up can never hold the dispatcher.
//
// Choices beyond the bare protocol:
// - request() waits at most Timeout (15 s when not positive) for the answer;
//   a PDU that cannot be encoded or written fails its request at once.
// - A Get/GetNext whose payload does not decode is answered with a Response
//   carrying parseError; the stream stays in step since the header said how
//   long the payload was.
// - Any read failure other than our own Close reconnects, as end of stream
//   and reset do; so does a payload length beyond kMaxPayload, which no
//   master agent sends and after which the stream cannot be trusted.
// - The reopen task does not hold the session lock while it waits for the
//   master agent, so a client with several sessions cannot deadlock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>

#include "agentx/connection.h"
#include "agentx/pdu/header_packet.h"
#include "agentx/session.h"
#include "agentx/value/oid.h"
#include "platform/channel.h"
#include "platform/error.h"

namespace relvane::agentx {

class Client {
 public:
  static constexpr std::uint32_t kMaxPayload = 1 << 20;

  std::string Net = "unix";
  std::string Address;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ReconnectInterval{std::chrono::seconds(1)};
  OID NameOID;
  std::string Name;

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

  // Stops the threads and closes the connection. The daemon never closes a
  // client; tests do. No session call may be in flight or follow.
  void Close();

 private:
  using ResponseChan = platform::Channel<Result<pdu::HeaderPacket>>;
  struct Request {
    pdu::HeaderPacket packet;
    std::shared_ptr<ResponseChan> responseChan;
  };
  struct Received {
    pdu::HeaderPacket packet;
    bool undecodable = false;
  };
  struct Stop {};
  using Event = std::variant<Request, Received, Stop>;
  struct Transmit {
    pdu::HeaderPacket packet;
    std::shared_ptr<ResponseChan> responseChan;  // set for requests
    bool stop = false;
  };
  struct Pending {
    std::shared_ptr<ResponseChan> responseChan;
    std::chrono::steady_clock::time_point sent;
  };

  std::chrono::nanoseconds requestWait() const;
  std::shared_ptr<Connection> currentConnection();

  void transmitter();
  void receiver();
  void dispatcher();
  // Connects again until it works or the client closes; false when closed.
  bool reconnect();
  void reopenSessions();
  void dispatchReceived(Received received, std::map<std::uint32_t, Pending>& pending);

  std::shared_ptr<Connection> connection_;
  std::shared_mutex cMutex_;
  std::map<std::uint32_t, std::shared_ptr<agentx::Session>> sessions_;
  std::shared_mutex sMutex_;

  // The dispatcher's one inbox carries both received PDUs and requests, so
  // it can wait on both at once.
  platform::Channel<Event> inbox_{0};
  platform::Channel<Transmit> transmitChan_{0};

  std::thread transmitterThread_;
  std::thread receiverThread_;
  std::thread dispatcherThread_;
  std::thread reopenThread_;

  std::atomic<bool> open_{false};
  std::atomic<bool> closing_{false};
  std::mutex closeMu_;
  std::condition_variable closeCv_;
};

}  // namespace relvane::agentx
