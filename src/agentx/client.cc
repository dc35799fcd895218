#include "agentx/client.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <semaphore>
#include <vector>

#include "agentx/debug.h"
#include "agentx/pdu/response.h"
#include "agentx/pdu/timeout.h"
#include "platform/log.h"

namespace relvane::agentx {

using platform::logf;

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(15);

void trace(const char* what, const pdu::Header& h) {
  if (!TracingEnabled()) return;
  logf("{} [s:{},t:{},p:{},{}]", what, h.SessionID, h.TransactionID, h.PacketID, pdu::String(h.Type));
}

// The client's threads leave every signal to the thread that waits for them.
void blockSignals() {
  sigset_t all;
  sigfillset(&all);
  for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, sync);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Requests waiting for an answer, across the process. Unbounded, a burst of
// notifications fills the socket towards the master agent while its answers
// fill ours: the transmitter then waits for the master agent, the master
// agent for our receiver, the receiver for the dispatcher and the dispatcher
// for the transmitter. A few dozen PDUs always fit in the socket buffers.
std::counting_semaphore<>& inFlight() {
  static std::counting_semaphore<> slots(64);
  return slots;
}

void answerFailure(const std::shared_ptr<platform::Channel<Result<pdu::HeaderPacket>>>& chan, Error error) {
  if (chan) chan->trySend(fail(std::move(error)));
}

}  // namespace

Client::~Client() { Close(); }

std::chrono::nanoseconds Client::requestWait() const {
  return Timeout > std::chrono::nanoseconds::zero() ? Timeout : std::chrono::nanoseconds(kDefaultTimeout);
}

std::shared_ptr<Connection> Client::currentConnection() {
  std::shared_lock lock(cMutex_);
  return connection_;
}

Status Client::Open() {
  auto conn = Dial(Net, Address, requestWait());
  if (!conn) return fail(std::move(conn.error()));
  {
    std::unique_lock lock(cMutex_);
    connection_ = std::move(*conn);
  }
  {
    std::unique_lock lock(sMutex_);
    sessions_.clear();
  }
  open_ = true;
  transmitterThread_ = std::thread([this] { transmitter(); });
  receiverThread_ = std::thread([this] { receiver(); });
  dispatcherThread_ = std::thread([this] { dispatcher(); });
  return {};
}

Result<std::shared_ptr<Session>> Client::Session() {
  auto session = std::make_shared<agentx::Session>(this, Timeout);
  if (auto st = session->open(NameOID, Name); !st) return fail(std::move(st.error()));
  std::unique_lock lock(sMutex_);
  sessions_[session->ID()] = session;
  return session;
}

Result<pdu::HeaderPacket> Client::request(pdu::HeaderPacket packet) {
  if (!open_ || closing_) return failf("agentx client [{}] is not open", Name);
  pdu::Type type = packet.Packet ? packet.Packet->Type() : pdu::TypeResponse;
  auto noResponse = [&] {
    return fail(Error(fmt::format("no response to {} within {}", pdu::String(type), pdu::DurationString(requestWait())),
                      ErrorKind::kTimeout));
  };
  if (!inFlight().try_acquire_for(requestWait())) return noResponse();
  struct Release {
    ~Release() { inFlight().release(); }
  } release;
  auto responseChan = std::make_shared<ResponseChan>(1);
  inbox_.send(Request{std::move(packet), responseChan});
  auto response = responseChan->receiveFor(requestWait());
  if (!response) return noResponse();
  return std::move(*response);
}

void Client::transmitter() {
  blockSignals();
  pdu::Bytes buffer;
  buffer.reserve(4096);
  while (true) {
    Transmit item = transmitChan_.receive();
    if (item.stop) return;
    buffer.clear();
    if (auto st = item.packet.AppendBinary(buffer); !st) {
      Error err = std::move(st.error()).annotate("failed to encode PDU");
      logf("{}", err.text());
      answerFailure(item.responseChan, std::move(err));
      continue;
    }
    auto conn = currentConnection();
    if (auto st = conn->WriteAll(buffer); !st) {
      Error err = std::move(st.error()).annotate("failed to send PDU");
      logf("{}", err.text());
      answerFailure(item.responseChan, std::move(err));
      continue;
    }
    trace("Transmitted", item.packet.Header);
  }
}

void Client::receiver() {
  blockSignals();
  while (!closing_) {
    auto conn = currentConnection();
    BufferedReader reader(conn);
    std::uint8_t head[pdu::Header::kSize];
    pdu::Bytes payload;
    while (true) {
      auto st = reader.ReadFull(head, sizeof head);
      pdu::Header header;
      if (st.ok()) {
        (void)header.UnmarshalBinary(pdu::ByteView(head, sizeof head));
        if (header.PayloadLength > kMaxPayload) {
          st = {BufferedReader::Outcome::kOther,
                fmt::format("payload length {} of a {} exceeds {}", header.PayloadLength,
                            pdu::String(header.Type), kMaxPayload)};
        }
      }
      std::unique_ptr<pdu::Packet> packet;
      if (st.ok()) {
        packet = pdu::NewReceivedPacket(header.Type);
        if (!packet) {
          logf("unhandled packet of type {}", pdu::String(header.Type));
          st = reader.Skip(header.PayloadLength);
          if (st.ok()) continue;
        } else {
          payload.resize(header.PayloadLength);
          st = reader.ReadFull(payload.data(), payload.size());
        }
      }
      if (!st.ok()) {
        if (closing_) return;
        if (st.outcome == BufferedReader::Outcome::kOther) {
          logf("failed to read from master agent [{}]: {}", Name, st.message);
        }
        break;
      }
      Received received;
      received.packet.Header = header;
      if (auto dec = packet->UnmarshalBinary(payload); !dec) {
        logf("cannot decode {}: {}", pdu::String(header.Type), platform::escapeControl(dec.error().text()));
        received.undecodable = true;
      } else {
        trace("Received", header);
        received.packet.Packet = std::move(packet);
      }
      inbox_.send(std::move(received));
    }
    if (!reconnect()) return;
  }
}

bool Client::reconnect() {
  logf("lost connection - try to re-connect [{}] ...", Name);
  while (true) {
    {
      std::unique_lock lock(closeMu_);
      if (closeCv_.wait_for(lock, ReconnectInterval, [this] { return closing_.load(); })) return false;
    }
    auto conn = Dial(Net, Address, requestWait());
    if (!conn) {
      logf("try to reconnect [{}]: {}", Name, conn.error().text());
      continue;
    }
    {
      std::unique_lock lock(cMutex_);
      connection_ = std::move(*conn);
    }
    break;
  }
  // A previous reopen is bounded by the request timeouts.
  if (reopenThread_.joinable()) reopenThread_.join();
  reopenThread_ = std::thread([this] { reopenSessions(); });
  return true;
}

void Client::reopenSessions() {
  blockSignals();
  std::vector<std::shared_ptr<agentx::Session>> sessions;
  {
    std::unique_lock lock(sMutex_);
    for (auto& [id, session] : sessions_) sessions.push_back(session);
    sessions_.clear();
  }
  for (auto& session : sessions) {
    if (auto st = session->reopen(); !st) {
      logf("error during reopen session [{}, sid: {}]: {}", Name, session->ID(), st.error().text());
      return;
    }
    {
      std::unique_lock lock(sMutex_);
      sessions_[session->ID()] = session;
    }
    logf("successful re-connected [{}, sid: {}]", Name, session->ID());
  }
}

void Client::dispatcher() {
  blockSignals();
  std::map<std::uint32_t, Pending> pending;
  std::uint32_t nextPacketID = 0;
  // Entries of requests that gave up stay a while, so a late answer is
  // recognised and dropped instead of being taken for an unrequested PDU.
  const auto keep = std::max<std::chrono::nanoseconds>(10 * requestWait(), std::chrono::minutes(1));
  while (true) {
    Event event = inbox_.receive();
    if (std::holds_alternative<Stop>(event)) {
      Transmit stop;
      stop.stop = true;
      transmitChan_.send(std::move(stop));
      return;
    }
    if (auto* req = std::get_if<Request>(&event)) {
      auto now = std::chrono::steady_clock::now();
      std::erase_if(pending, [&](const auto& entry) { return now - entry.second.sent > keep; });
      req->packet.Header.PacketID = nextPacketID;
      pending[nextPacketID] = Pending{req->responseChan, now};
      transmitChan_.send(Transmit{std::move(req->packet), std::move(req->responseChan)});
      ++nextPacketID;
      continue;
    }
    dispatchReceived(std::move(std::get<Received>(event)), pending);
  }
}

void Client::dispatchReceived(Received received, std::map<std::uint32_t, Pending>& pending) {
  const pdu::Header& header = received.packet.Header;
  if (header.Type == pdu::TypeResponse) {
    auto it = pending.find(header.PacketID);
    if (it != pending.end()) {
      if (received.undecodable) {
        it->second.responseChan->trySend(failf("undecodable response from master agent"));
      } else {
        it->second.responseChan->trySend(std::move(received.packet));
      }
      pending.erase(it);
      return;
    }
    if (received.undecodable) return;  // nothing sensible to answer
  }
  if (received.undecodable) {
    auto response = std::make_shared<pdu::Response>();
    response->Error = pdu::ErrorParse;
    pdu::HeaderPacket answer;
    answer.Header.SessionID = header.SessionID;
    answer.Header.TransactionID = header.TransactionID;
    answer.Header.PacketID = header.PacketID;
    answer.Packet = std::move(response);
    transmitChan_.send(Transmit{std::move(answer), nullptr});
    return;
  }
  std::shared_ptr<agentx::Session> session;
  {
    std::shared_lock lock(sMutex_);
    auto it = sessions_.find(header.SessionID);
    if (it != sessions_.end()) session = it->second;
  }
  if (!session) {
    logf("got without session: {}", platform::escapeControl(received.packet.String()));
    return;
  }
  transmitChan_.send(Transmit{session->handle(received.packet), nullptr});
}

void Client::Close() {
  if (!open_ || closing_.exchange(true)) return;
  {
    std::lock_guard lock(closeMu_);
    closeCv_.notify_all();
  }
  if (auto conn = currentConnection()) conn->Shutdown();
  if (receiverThread_.joinable()) receiverThread_.join();
  if (reopenThread_.joinable()) reopenThread_.join();
  inbox_.send(Stop{});
  if (dispatcherThread_.joinable()) dispatcherThread_.join();
  if (transmitterThread_.joinable()) transmitterThread_.join();
  std::unique_lock lock(sMutex_);
  sessions_.clear();
}

}  // namespace relvane::agentx
