#include "agentx/client.h"

#include <fmt/format.h>

#include <semaphore>
#include <vector>

#include "agentx/pdu/packet.h"

#include "agentx/debug.h"
#include "agentx/pdu/close.h"
#include "agentx/pdu/response.h"
#include "agentx/pdu/timeout.h"
#include "platform/log.h"
#include "platform/signals.h"

namespace relvane::agentx {

using platform::logf;

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(15);

Error notOpenError(const std::string& name) {
  return Error(fmt::format("agentx client [{}] is not open", name), ErrorKind::kUnavailable);
}

void trace(const char* what, const pdu::Header& h) {
  if (!TracingEnabled()) return;
  logf("{} [s:{},t:{},p:{},{}]", what, h.SessionID, h.TransactionID, h.PacketID, pdu::String(h.Type));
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

// A handler slower than this loses the reading to another thread.
constexpr auto kTakeoverAfter = std::chrono::milliseconds(50);
// Requests of one session answered side by side: a request the caches
// answer is not held behind a few that wait on Zabbix.
constexpr std::size_t kMaxInHandPerSession = 4;
// Requests waiting behind a session with that many in hand.
constexpr std::size_t kMaxQueued = 256;
// Serving threads per client, started only as handlers are held: a
// session's requests in hand, as many again still held for a connection
// lost meanwhile (the new one is served beside them), one reading and one
// to take the reading over.
constexpr std::size_t kMaxServingThreads = 2 * kMaxInHandPerSession + 2;

}  // namespace

Client::~Client() { Close(); }

std::chrono::nanoseconds Client::requestWait() const {
  return Timeout > std::chrono::nanoseconds::zero() ? Timeout : std::chrono::nanoseconds(kDefaultTimeout);
}

std::shared_ptr<Connection> Client::currentConnection() {
  platform::ReaderLock lock(cMutex_);
  return link_.connection;
}

Client::Link Client::current() {
  platform::ReaderLock lock(cMutex_);
  return link_;
}

Status Client::Open() {
  auto conn = Dial(Net, Address, requestWait());
  if (!conn) return fail(std::move(conn.error()));
  {
    platform::WriterLock lock(cMutex_);
    link_.connection = std::move(*conn);
    ++link_.generation;
    reader_ = std::make_unique<BufferedReader>(link_.connection);
  }
  connected_ = true;
  {
    platform::WriterLock lock(sMutex_);
    sessions_.clear();
    allSessions_.clear();
  }
  open_ = true;
  ServingRoles::Hooks hooks;
  hooks.read = [this] { return readRequest(); };
  hooks.handle = [this](Incoming&& in) { answer(std::move(in)); };
  hooks.dropped = [this](const Incoming& in, ServingRoles::Drop why, bool announce) { dropped(in, why, announce); };
  hooks.threadStart = platform::blockAsyncSignalsInThisThread;
  roles_ = std::make_unique<ServingRoles>(std::move(hooks), kTakeoverAfter, kMaxQueued, kMaxServingThreads,
                                          kMaxInHandPerSession);
  roles_->Start();
  reopenThread_ = std::thread([this] { reopenLoop(); });
  return {};
}

Result<std::shared_ptr<Session>> Client::Session() {
  if (!open_ || closing_) return fail(notOpenError(Name));
  auto session = std::make_shared<agentx::Session>(this, Timeout);
  if (auto st = session->open(NameOID, Name); !st) return fail(std::move(st.error()));
  platform::WriterLock lock(sMutex_);
  sessions_[session->ID()] = session;
  allSessions_.push_back(session);
  return session;
}

std::uint64_t Client::Generation() {
  platform::ReaderLock lock(cMutex_);
  return link_.generation;
}

Result<pdu::HeaderPacket> Client::request(pdu::HeaderPacket packet) {
  bool written = false;
  return requestOn(Generation(), std::move(packet), std::chrono::steady_clock::now() + requestWait(), written);
}

Result<pdu::HeaderPacket> Client::requestOn(std::uint64_t generation, pdu::HeaderPacket packet,
                                            std::chrono::steady_clock::time_point deadline, bool& written) {
  written = false;
  if (!open_ || closing_) return fail(notOpenError(Name));
  pdu::Type type = packet.Packet ? packet.Packet->Type() : pdu::TypeResponse;
  auto noResponse = [&] {
    return fail(Error(fmt::format("no response to {} within {}", pdu::String(type), pdu::DurationString(requestWait())),
                      ErrorKind::kTimeout));
  };
  deadline = std::min(deadline, std::chrono::steady_clock::now() + requestWait());
  if (!inFlight().try_acquire_until(deadline)) return noResponse();
  struct Release {
    ~Release() { inFlight().release(); }
  } release;
  auto responseChan = std::make_shared<ResponseChan>(1);
  std::uint32_t packetID;
  {
    platform::MutexLock lock(pendingMu_);
    // Entries of requests that gave up stay a while, so a late answer is
    // recognised and dropped instead of being taken for an unrequested PDU.
    const auto keep = std::max<std::chrono::nanoseconds>(10 * requestWait(), std::chrono::minutes(1));
    auto now = std::chrono::steady_clock::now();
    std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.sent > keep; });
    packetID = nextPacketID_++;
    pending_[packetID] = Pending{responseChan, now};
  }
  auto forget = [&] {
    platform::MutexLock lock(pendingMu_);
    pending_.erase(packetID);
  };
  packet.Header.PacketID = packetID;
  pdu::Bytes buffer;
  buffer.reserve(256);
  if (auto st = packet.AppendBinary(buffer); !st) {
    forget();
    Error err = std::move(st.error()).annotate("failed to encode PDU");
    logf("{}", err.text());
    return fail(std::move(err));
  }
  // Checked after the entry is filed: a loss from here on fails it.
  std::shared_ptr<Connection> connection;
  {
    platform::ReaderLock lock(cMutex_);
    if (link_.generation == generation) connection = link_.connection;
  }
  if (!connection) {
    forget();
    return fail(Error(fmt::format("the connection to the master agent changed before the {} was sent", pdu::String(type)),
                      ErrorKind::kUnavailable));
  }
  if (auto st = connection->WriteAll(buffer); !st) {
    forget();
    Error err = std::move(st.error()).annotate("failed to send PDU");
    logf("{}", err.text());
    return fail(std::move(err));
  }
  written = true;
  trace("Transmitted", packet.Header);
  auto response = responseChan->receiveFor(deadline - std::chrono::steady_clock::now());
  if (!response) return noResponse();
  return std::move(*response);
}

void Client::failPending(const std::string& why) {
  std::map<std::uint32_t, Pending> pending;
  {
    platform::MutexLock lock(pendingMu_);
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending) p.responseChan->trySend(fail(Error(why, ErrorKind::kUnavailable)));
}

namespace {

// Decode targets of the reading thread, reused from PDU to PDU.
struct ReadScratch {
  std::unique_ptr<pdu::Packet> get;
  std::unique_ptr<pdu::Packet> getNext;
  pdu::Bytes payload;
};
thread_local ReadScratch readScratch;

std::unique_ptr<pdu::Packet>& scratchFor(pdu::Type type) {
  return type == pdu::TypeGet ? readScratch.get : readScratch.getNext;
}

// Encode buffer of a serving thread.
thread_local pdu::Bytes answerBuffer;

}  // namespace

std::optional<Incoming> Client::readRequest() {
  while (!closing_) {
    std::uint64_t generation;
    {
      platform::ReaderLock lock(cMutex_);
      generation = link_.generation;
    }
    BufferedReader& reader = *reader_;
    std::uint8_t head[pdu::Header::kSize];
    auto st = reader.ReadFull(head, sizeof head);
    pdu::Header header;
    if (st.ok()) {
      (void)header.UnmarshalBinary(pdu::ByteView(head, sizeof head));
      if (header.PayloadLength > kMaxPayload) {
        st = {BufferedReader::Outcome::kOther, fmt::format("payload length {} of a {} exceeds {}",
                                                           header.PayloadLength, pdu::String(header.Type), kMaxPayload)};
      }
    }
    if (st.ok() && Observer && header.Type != pdu::TypeResponse) Observer->requestReceived(header.Type);
    std::unique_ptr<pdu::Packet> packet;
    pdu::Bytes& payload = readScratch.payload;
    if (st.ok()) {
      if (header.Type == pdu::TypeGet || header.Type == pdu::TypeGetNext) {
        packet = std::move(scratchFor(header.Type));
      }
      if (!packet) packet = pdu::NewReceivedPacket(header.Type);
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
      if (closing_) return std::nullopt;
      if (st.outcome == BufferedReader::Outcome::kOther) {
        logf("failed to read from master agent [{}]: {}", Name, st.message);
      }
      if (!reconnect()) return std::nullopt;
      continue;
    }
    bool undecodable = false;
    if (auto dec = packet->UnmarshalBinary(payload); !dec) {
      logf("cannot decode {}: {}", pdu::String(header.Type), platform::escapeControl(dec.error().text()));
      undecodable = true;
    } else {
      trace("Received", header);
    }
    if (header.Type == pdu::TypeResponse) {
      std::shared_ptr<ResponseChan> chan;
      {
        platform::MutexLock lock(pendingMu_);
        auto it = pending_.find(header.PacketID);
        if (it != pending_.end()) {
          chan = std::move(it->second.responseChan);
          pending_.erase(it);
        }
      }
      if (chan) {
        if (undecodable) {
          chan->trySend(failf("undecodable response from master agent"));
        } else {
          pdu::HeaderPacket hp;
          hp.Header = header;
          hp.Packet = std::move(packet);
          chan->trySend(std::move(hp));
        }
        continue;
      }
      // An answer to nothing (or to a request long given up): answering
      // it would be a Response to a Response.
      if (!undecodable) {
        logf("dropped a response that answers no request: {}",
             platform::escapeControl(pdu::String(header, packet.get())));
      }
      continue;
    }
    if (header.Type == pdu::TypeClose) {
      if (undecodable) continue;
      const auto reason = static_cast<const pdu::Close&>(*packet).Reason;
      closedByMaster(header.SessionID, generation, pdu::String(reason));
      continue;
    }
    Incoming in;
    in.Header = header;
    in.Generation = generation;
    if (undecodable) {
      if (header.Type == pdu::TypeGet || header.Type == pdu::TypeGetNext) scratchFor(header.Type) = std::move(packet);
    } else {
      in.Packet = std::move(packet);
    }
    return in;
  }
  return std::nullopt;
}

void Client::answer(Incoming&& in) {
  auto recycle = [&] {
    if (in.Packet && (in.Header.Type == pdu::TypeGet || in.Header.Type == pdu::TypeGetNext)) {
      auto& slot = scratchFor(in.Header.Type);
      if (!slot) slot = std::move(in.Packet);
    }
  };
  Link now = current();
  if (now.generation != in.Generation) {
    dropped(in, ServingRoles::Drop::kConnectionLost);
    return recycle();
  }
  pdu::Bytes& out = answerBuffer;
  out.clear();
  std::optional<std::chrono::nanoseconds> handlerTime;  // set when a session answered
  pdu::Header sent;
  sent.Type = pdu::TypeResponse;
  sent.SessionID = in.Header.SessionID;
  sent.TransactionID = in.Header.TransactionID;
  sent.PacketID = in.Header.PacketID;
  if (!in.Packet) {
    // The payload did not decode: parseError, as RFC 2741 answers it.
    sent.AppendBinary(out);
    pdu::putU32(out, 0);
    pdu::putU16(out, pdu::ErrorParse);
    pdu::putU16(out, 0);
    pdu::storeU32(out.data() + 16, 8);
  } else {
    std::shared_ptr<agentx::Session> session;
    {
      platform::ReaderLock lock(sMutex_);
      auto it = sessions_.find(in.Header.SessionID);
      if (it != sessions_.end()) session = it->second;
    }
    if (!session) {
      pdu::HeaderPacket shown;
      shown.Header = in.Header;
      shown.Packet = std::move(in.Packet);
      logf("got without session: {}", platform::escapeControl(shown.String()));
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    if (auto st = session->answerInto(in.Header, in.Packet.get(), out); !st) {
      logf("{}", std::move(st.error()).annotate("failed to encode PDU").text());
      return recycle();
    }
    handlerTime = std::chrono::steady_clock::now() - started;
    if (out.empty()) {
      // A CleanupSet: RFC 2741 wants no answer.
      if (Observer) Observer->requestAnswered(in.Header.Type, *handlerTime);
      return recycle();
    }
  }
  recycle();
  // The connection may have been lost while the handler ran. An answer
  // counts as answered once written, and as dropped when it cannot be.
  now = current();
  if (now.generation != in.Generation) {
    dropped(in, ServingRoles::Drop::kConnectionLost);
    return;
  }
  if (auto st = now.connection->WriteAll(out); !st) {
    logf("{}", std::move(st.error()).annotate("failed to send PDU").text());
    dropped(in, ServingRoles::Drop::kConnectionLost);
    return;
  }
  if (Observer && handlerTime) Observer->requestAnswered(in.Header.Type, *handlerTime);
  trace("Transmitted", sent);
}

void Client::dropped(const Incoming& in, ServingRoles::Drop why, bool announce) {
  if (Observer) Observer->requestDropped(why);
  switch (why) {
    case ServingRoles::Drop::kResent:
      trace("Dropped resent request", in.Header);
      break;
    case ServingRoles::Drop::kConnectionLost:
      trace("Dropped request of a lost connection", in.Header);
      break;
    case ServingRoles::Drop::kQueueFull:
      if (announce) logf("too many requests waiting for [{}]: dropping requests until they are answered", Name);
      break;
  }
}

bool Client::pause(std::chrono::nanoseconds d, std::uint64_t generation) {
  const auto until = std::chrono::steady_clock::now() + d;
  {
    platform::UniqueLock lock(closeMu_);
    while (!closing_ && Generation() == generation) {
      if (lock.waitUntil(closeCv_, until) == std::cv_status::timeout) break;
    }
  }
  if (closing_) return false;
  platform::ReaderLock c(cMutex_);
  return link_.generation == generation;
}

bool Client::reconnect() {
  logf("lost connection - try to re-connect [{}] ...", Name);
  connected_ = false;
  if (Observer) Observer->connectionLost();
  {
    platform::WriterLock lock(cMutex_);
    ++link_.generation;
  }
  {
    // No id of the lost connection means anything on the next one.
    platform::WriterLock lock(sMutex_);
    sessions_.clear();
  }
  for (const auto& session : sessionsEverOpened()) session->closed();
  {
    platform::MutexLock lock(closeMu_);
    closeCv_.notify_all();
  }
  failPending("lost connection to the master agent");
  roles_->DropQueued();
  RetryLog retries;
  while (true) {
    {
      const auto until = std::chrono::steady_clock::now() + ReconnectInterval;
      platform::UniqueLock lock(closeMu_);
      while (!closing_) {
        if (lock.waitUntil(closeCv_, until) == std::cv_status::timeout) break;
      }
      if (closing_) return false;
    }
    auto conn = Dial(Net, Address, requestWait());
    if (!conn) {
      reconnectFailed(retries, conn.error().text());
      continue;
    }
    if (retries.unreported > 0) {
      logf("try to reconnect [{}]: {} more attempts failed, the last: {}", Name, retries.unreported, retries.last);
    }
    std::uint64_t generation;
    {
      platform::WriterLock lock(cMutex_);
      link_.connection = std::move(*conn);
      generation = ++link_.generation;
      reader_ = std::make_unique<BufferedReader>(link_.connection);
    }
    connected_ = true;
    if (Observer) Observer->reconnected();
    // A reopen still at work for the lost connection ends as soon as it
    // sees the connection change, and the worker turns to this list.
    std::vector<Reopen> all;
    for (auto& session : sessionsEverOpened()) all.push_back({std::move(session), false});
    postReopen(generation, std::move(all));
    return true;
  }
}

void Client::reconnectFailed(RetryLog& log, const std::string& error) {
  if (Observer) Observer->connectFailed(error);
  const auto now = std::chrono::steady_clock::now();
  if (log.lastLine == std::chrono::steady_clock::time_point{}) {
    logf("try to reconnect [{}]: {}", Name, error);
    log.lastLine = now;
    return;
  }
  ++log.unreported;
  log.last = error;
  if (now - log.lastLine < ReconnectLogEvery) return;
  logf("try to reconnect [{}]: {} more attempts failed, the last: {}", Name, log.unreported, log.last);
  log.unreported = 0;
  log.lastLine = now;
}

std::vector<std::shared_ptr<Session>> Client::sessionsEverOpened() {
  platform::ReaderLock lock(sMutex_);
  return allSessions_;
}

void Client::postReopen(std::uint64_t generation, std::vector<Reopen> sessions) {
  {
    platform::MutexLock lock(reopenMu_);
    if (generation != reopenGeneration_) {
      reopenGeneration_ = generation;
      toReopen_.clear();
    }
    for (auto& r : sessions) {
      bool listed = std::any_of(toReopen_.begin(), toReopen_.end(),
                                [&](const Reopen& q) { return q.session == r.session; });
      if (!listed) toReopen_.push_back(std::move(r));
    }
  }
  reopenCv_.notify_all();
}

void Client::closedByMaster(std::uint32_t sessionID, std::uint64_t generation, const std::string& reason) {
  std::shared_ptr<agentx::Session> session;
  {
    platform::WriterLock lock(sMutex_);
    auto it = sessions_.find(sessionID);
    if (it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (!session) {
    logf("the master agent closed session {} [{}], which is not open here ({})", sessionID, Name, reason);
    return;
  }
  sessionEnded(session, sessionID, generation, reason);
}

void Client::notOpen(const agentx::Session* session, std::uint32_t sessionID, std::uint64_t generation) {
  std::shared_ptr<agentx::Session> ended;
  {
    platform::WriterLock lock(sMutex_);
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end() || it->second.get() != session) return;  // taken care of already
    ended = std::move(it->second);
    sessions_.erase(it);
  }
  sessionEnded(ended, sessionID, generation, "answered notOpen");
}

void Client::sessionEnded(const std::shared_ptr<agentx::Session>& session, std::uint32_t sessionID,
                          std::uint64_t generation, const std::string& reason) {
  session->closed(sessionID);
  logf("session closed by the master agent [{}, sid: {}]: {}; opening it again", Name, sessionID, reason);
  if (Observer) Observer->sessionClosed(reason);
  {
    platform::ReaderLock c(cMutex_);
    if (link_.generation != generation) return;  // the reconnect reopens it
  }
  postReopen(generation, {{session, true}});
}

void Client::reopenLoop() {
  platform::blockAsyncSignalsInThisThread();
  while (true) {
    Reopen next;
    std::uint64_t generation;
    {
      platform::UniqueLock lock(reopenMu_);
      while (!closing_ && toReopen_.empty()) lock.wait(reopenCv_);
      if (closing_) return;
      next = toReopen_.front();
      toReopen_.erase(toReopen_.begin());
      generation = reopenGeneration_;
    }
    reopen(next, generation);
  }
}

void Client::reopen(const Reopen& what, std::uint64_t generation) {
  const auto& session = what.session;
  const auto maxPause = std::max<std::chrono::nanoseconds>(ReconnectInterval, std::chrono::seconds(30));
  auto wait = std::max<std::chrono::nanoseconds>(ReconnectInterval, std::chrono::milliseconds(10));
  bool opened = false;
  while (true) {
    Status st;
    if (!opened) {
      auto id = session->reopenOpen(generation);
      if (!id) st = fail(std::move(id.error()));
      if (id) {
        opened = true;
        // Filed under its new id before a Notify may use that id: the
        // master agent may answer it notOpen, or send a request right
        // behind its answer to the Register, and either must find it.
        {
          platform::ReaderLock c(cMutex_);
          if (link_.generation != generation) return;
          platform::WriterLock lock(sMutex_);
          sessions_[id->value_or(session->ID())] = session;
        }
        if (*id) session->opened(**id, generation);  // outside cMutex_: openMu_ comes first
      }
    }
    if (st) st = session->reopenRegister(generation);
    if (st) break;
    logf("error during reopen session [{}, sid: {}]: {}", Name, session->ID(), st.error().text());
    // Tried again while this connection stands; a new one reopens afresh.
    if (!pause(wait, generation)) return;
    wait = std::min(wait * 2, maxPause);
  }
  {
    platform::ReaderLock c(cMutex_);
    if (link_.generation != generation) return;
  }
  if (what.afterClose) {
    if (Observer) Observer->sessionReopened();
    logf("session reopened [{}, sid: {}] after the master agent closed it", Name, session->ID());
  } else {
    logf("successful re-connected [{}, sid: {}]", Name, session->ID());
  }
}

std::size_t Client::RegisteredSubtrees() {
  if (!connected_ || closing_) return 0;
  const std::uint64_t generation = Generation();
  platform::ReaderLock lock(sMutex_);
  std::size_t n = 0;
  for (const auto& [id, session] : sessions_) n += session->RegisteredOn(generation) ? 1 : 0;
  return n;
}

void Client::Close() {
  if (!open_ || closing_.exchange(true)) return;
  {
    platform::MutexLock lock(closeMu_);
    closeCv_.notify_all();
  }
  if (auto conn = currentConnection()) conn->Shutdown();
  failPending("agentx client closed");
  {
    platform::MutexLock lock(reopenMu_);
    reopenCv_.notify_all();
  }
  if (roles_) roles_->Stop();
  if (reopenThread_.joinable()) reopenThread_.join();
  platform::WriterLock lock(sMutex_);
  sessions_.clear();
  allSessions_.clear();
}

}  // namespace relvane::agentx
