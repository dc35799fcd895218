#include "agentx/session.h"

#include <fmt/format.h>

#include "agentx/client.h"
#include "agentx/pdu/get.h"
#include "agentx/pdu/get_bulk.h"
#include "agentx/pdu/get_next.h"
#include "agentx/pdu/notify.h"
#include "agentx/pdu/open.h"
#include "agentx/pdu/register.h"
#include "agentx/pdu/response.h"
#include "agentx/pdu/set.h"
#include "agentx/pdu/timeout.h"
#include "platform/failure_episode.h"
#include "platform/log.h"

namespace relvane::agentx {

using platform::logf;

Status checkError(const pdu::HeaderPacket& packet) {
  auto* response = dynamic_cast<const pdu::Response*>(packet.Packet.get());
  if (response == nullptr || response->Error == pdu::ErrorNone) return {};
  return fail(Error(pdu::String(response->Error), ErrorKind::kRefused));
}

namespace {

pdu::HeaderPacket requestPacket(std::uint32_t sessionID, std::shared_ptr<pdu::Packet> payload) {
  pdu::HeaderPacket hp;
  hp.Header.SessionID = sessionID;
  hp.Packet = std::move(payload);
  return hp;
}

// Sends and checks the answer, on one connection only (the one of that
// generation), waiting one request's time at most.
Result<pdu::HeaderPacket> exchangeOn(Client* client, std::uint64_t generation, pdu::HeaderPacket packet) {
  bool written = false;
  auto response =
      client->requestOn(generation, std::move(packet), std::chrono::steady_clock::now() + client->requestWait(), written);
  if (!response) return response;
  if (auto st = checkError(*response); !st) return fail(std::move(st.error()));
  return response;
}

}  // namespace

void Session::opened(std::uint32_t id, std::uint64_t generation) {
  {
    platform::MutexLock lock(openMu_);
    sessionID_.store(id);
    openedOn_ = generation;
  }
  openCv_.notify_all();
}

void Session::closed(std::optional<std::uint32_t> id) {
  platform::MutexLock lock(openMu_);
  if (id && sessionID_.load() != *id) return;
  openedOn_ = 0;
  registeredOn_.store(0);
}

std::optional<std::pair<std::uint32_t, std::uint64_t>> Session::openID(
    std::chrono::steady_clock::time_point deadline) {
  platform::UniqueLock lock(openMu_);
  while (openedOn_ == 0 || openedOn_ != client_->Generation()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    lock.waitUntil(openCv_, deadline);
  }
  return std::pair{sessionID_.load(), openedOn_};
}

Status Session::open(const OID& id, std::string_view description) {
  auto payload = std::make_shared<pdu::Open>();
  payload->Timeout = pdu::Timeout(timeout_, 0);
  payload->ID.SetIdentifier(id);
  payload->Description.Text = std::string(description);
  auto packet = requestPacket(sessionID_.load(), payload);
  const std::uint64_t generation = client_->Generation();
  auto response = exchangeOn(client_, generation, packet);
  if (!response) return fail(std::move(response.error()).annotate("failed to open session"));
  opened(response->Header.SessionID, generation);
  platform::MutexLock lock(packetsMu_);
  openRequestPacket_ = std::move(packet);
  return {};
}

Status Session::Register(std::uint8_t priority, const OID& subtree) {
  {
    platform::MutexLock lock(packetsMu_);
    if (registerRequestPacket_) return failf("session {} is already registered", ID());
  }
  auto payload = std::make_shared<pdu::Register>();
  payload->Timeout = pdu::Timeout(timeout_, priority);
  payload->Subtree.SetIdentifier(subtree);
  auto packet = requestPacket(ID(), payload);
  const std::uint64_t generation = client_->Generation();
  auto response = exchangeOn(client_, generation, packet);
  if (!response) {
    return fail(std::move(response.error()).annotate(fmt::format("failed to register {}", subtree.String())));
  }
  registeredOn_.store(generation);
  platform::MutexLock lock(packetsMu_);
  registerRequestPacket_ = std::move(packet);
  return {};
}

Status Session::Notify(const pdu::Variables& variables,
                       std::optional<std::chrono::steady_clock::time_point> openBy) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + client_->requestWait();
  // A write, once made, is still waited for until the session timeout.
  const auto openDeadline = openBy ? std::min(deadline, *openBy) : deadline;
  auto payload = std::make_shared<pdu::Notify>();
  payload->Variables = variables;
  for (int attempt = 1;; ++attempt) {
    auto on = openID(openDeadline);
    if (!on) {
      // Nothing was written (a first try that was would not come here), so
      // the master agent cannot have sent it: unavailable, not a time-out.
      const auto waited = openDeadline == deadline
                              ? client_->requestWait()
                              : std::chrono::nanoseconds(std::chrono::round<std::chrono::milliseconds>(
                                    std::max(openDeadline - start, std::chrono::nanoseconds::zero())));
      return fail(Error(fmt::format("no session open on the master agent within {}", pdu::DurationString(waited)),
                        ErrorKind::kUnavailable)
                      .annotate("failed to send notification"));
    }
    bool written = false;
    auto response = client_->requestOn(on->second, requestPacket(on->first, payload), deadline, written);
    bool raced = !written;
    if (response) {
      auto* answer = dynamic_cast<const pdu::Response*>(response->Packet.get());
      raced = answer != nullptr && answer->Error == pdu::ErrorNotOpen;
      // The master agent does not know the session (it closed it, and the
      // Close may never have come): open it again, and send once that is done.
      if (raced) client_->notOpen(this, on->first, on->second);
      if (auto st = checkError(*response); !st) response = fail(std::move(st.error()));
    }
    if (response) return {};
    // Not sent, or sent under an id the master agent no longer knows: once
    // more under the id of the connection standing then.
    if (raced && attempt == 1) continue;
    return fail(std::move(response.error()).annotate("failed to send notification"));
  }
}

Result<std::optional<pdu::Header>> Session::resend(std::optional<pdu::HeaderPacket> Session::*stored,
                                                  std::string_view failure, std::uint64_t generation) {
  std::optional<pdu::HeaderPacket> packet;
  {
    platform::MutexLock lock(packetsMu_);
    packet = this->*stored;
  }
  if (!packet) return std::nullopt;
  packet->Header.SessionID = ID();
  auto response = exchangeOn(client_, generation, *packet);
  if (!response) return fail(std::move(response.error()).annotate(std::string(failure)));
  return response->Header;
}

Result<std::optional<std::uint32_t>> Session::reopenOpen(std::uint64_t generation) {
  auto answered = resend(&Session::openRequestPacket_, "failed to reopen session", generation);
  if (!answered) return fail(std::move(answered.error()));
  if (!*answered) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{(*answered)->SessionID};
}

Status Session::reopenRegister(std::uint64_t generation) {
  auto answered = resend(&Session::registerRequestPacket_, "failed to register again", generation);
  if (!answered) return fail(std::move(answered.error()));
  if (*answered) registeredOn_.store(generation);
  return {};
}

namespace {

// Collects an answer's varbinds into a Response structure.
struct ResponseSink {
  pdu::Response& response;

  void reserve(std::size_t n) { response.Variables.reserve(n); }
  void add(Answer& answer) {
    pdu::Variable& v = response.Variables.emplace_back();
    v.Type = answer.Type;
    v.Name.Subidentifiers = answer.Name.ids();
    v.Value = std::move(answer.Value);
  }
  void substitute(const OID& name, pdu::VariableType type) {
    pdu::Variable& v = response.Variables.emplace_back();
    v.Type = type;
    v.Name.SetIdentifier(name);
  }
  // The first failed varbind (1-based) is the one named in the index.
  void error(pdu::Error error, std::uint16_t index) {
    if (response.Error != pdu::ErrorNone) return;
    response.Error = error;
    response.Index = index;
  }
};

// Writes an answer's varbinds straight onto the wire.
struct WireSink {
  pdu::Bytes& out;
  Status status;
  bool failed = false;

  void reserve(std::size_t) {}
  void add(const Answer& answer) {
    if (failed) return;
    status = pdu::AppendVarbind(out, answer.Name, answer.Type, answer.Value);
    failed = !status;
  }
  void substitute(const OID& name, pdu::VariableType type) {
    if (failed) return;
    status = pdu::AppendVarbind(out, name, type, pdu::Value());
    failed = !status;
  }
  pdu::Error failure = pdu::ErrorNone;
  std::uint16_t index = 0;
  void error(pdu::Error error, std::uint16_t at) {
    if (failure != pdu::ErrorNone) return;
    failure = error;
    index = at;
  }
};

// Scratch for the hot path, one set per serving thread.
struct Scratch {
  OID from;
  OID to;
  Answer answer;
  std::size_t failures = 0;  // handler errors of the request being answered
};
thread_local Scratch scratch;

}  // namespace

// While a back end is down every request fails alike: the first failure is
// logged in full, then a summary now and then, and one line once a request
// is answered without an error again.
void Session::handlingFailed(const Error& err) {
  ++scratch.failures;
  auto f = handlingFailures_.failed();
  const std::string text = platform::escapeControl(err.text());
  if (f.say == platform::FailureEpisode::Say::kFirst) {
    logf("error while handling packet: {}", text);
  } else if (f.say == platform::FailureEpisode::Say::kSummary) {
    logf("errors while handling packets of session {}: {} in {} ({} not logged), the last: {}", ID(), f.failures,
         platform::shortDuration(f.since), f.unlogged, text);
  }
}

void Session::handlingDone() {
  if (scratch.failures != 0) return;
  // One error alone ends without a line: its own line said all there was.
  if (auto r = handlingFailures_.succeeded(); r && r->failures > 1) {
    logf("requests of session {} answered again after {} errors in {}", ID(), r->failures,
         platform::shortDuration(r->lasted));
  }
}

template <typename Sink>
void Session::answer(const pdu::Header& header, const pdu::Packet* request, Sink& sink) {
  std::shared_ptr<agentx::Handler> handler = Handler();
  const pdu::Type type = request ? request->Type() : pdu::TypeResponse;
  scratch.failures = 0;
  struct Done {
    Session* s;
    bool served;
    ~Done() {
      if (served) s->handlingDone();
    }
  } done{this, handler && (type == pdu::TypeGet || type == pdu::TypeGetNext || type == pdu::TypeGetBulk)};
  if (!handler && (type == pdu::TypeGet || type == pdu::TypeGetNext || type == pdu::TypeGetBulk)) {
    // Nothing known yet about the subtree: an error, never a value or an end.
    if (!warnedNoHandler_.exchange(true)) logf("warning: no handler for session {} specified", ID());
    sink.error(pdu::ErrorProcessing, 1);
  }
  switch (type) {
    case pdu::TypeGet: {
      const auto& get = static_cast<const pdu::Get&>(*request);
      sink.reserve(get.SearchRanges.size());
      Answer& answer = scratch.answer;
      std::uint16_t index = 0;
      for (const pdu::Range& range : get.SearchRanges) {
        ++index;
        OID& requested = scratch.from;
        range.From.GetIdentifier(requested);
        answer.clear();
        if (handler) {
          if (auto st = handler->Get(requested, header, answer); !st) {
            handlingFailed(st.error());
            sink.error(pdu::ErrorProcessing, index);
          }
        }
        if (!answer.Name.empty()) {
          sink.add(answer);
        } else {
          sink.substitute(requested, pdu::VariableTypeNoSuchObject);
        }
      }
      break;
    }
    case pdu::TypeGetNext: {
      const auto& next = static_cast<const pdu::GetNext&>(*request);
      sink.reserve(next.SearchRanges.size());
      Answer& answer = scratch.answer;
      std::uint16_t index = 0;
      for (const pdu::Range& range : next.SearchRanges) {
        ++index;
        OID& from = scratch.from;
        OID& to = scratch.to;
        range.From.GetIdentifier(from);
        range.To.GetIdentifier(to);
        answer.clear();
        if (handler) {
          if (auto st = handler->GetNext(from, range.From.GetInclude(), to, header, answer); !st) {
            handlingFailed(st.error());
            sink.error(pdu::ErrorProcessing, index);
          }
        }
        if (!answer.Name.empty()) {
          sink.add(answer);
        } else {
          sink.substitute(from, pdu::VariableTypeEndOfMIBView);
        }
      }
      break;
    }
    case pdu::TypeGetBulk:
      answerBulk(static_cast<const pdu::GetBulk&>(*request), header, handler.get(), sink);
      break;
    case pdu::TypeTestSet: {
      // Every object served here is read-only: the first varbind is the
      // one that cannot be written.
      const auto& set = static_cast<const pdu::TestSet&>(*request);
      if (!set.Variables.empty()) {
        if (!warnedSet_.exchange(true)) {
          logf("refused an SNMP SET on session {}: the objects are read-only (answered notWritable)", ID());
        }
        sink.error(pdu::ErrorNotWritable, 1);
      }
      break;
    }
    case pdu::TypeCommitSet:
      // Nothing was accepted by the TestSet, so nothing is left to commit.
      break;
    case pdu::TypeUndoSet:
      // No commit was made here that could be undone.
      sink.error(pdu::ErrorUndoFailed, 0);
      break;
    default: {
      logf("cannot handle unrequested packet: {}", platform::escapeControl(pdu::String(header, request)));
      sink.error(pdu::ErrorProcessing, 0);
      break;
    }
  }
}

template <typename Sink>
void Session::answerBulk(const pdu::GetBulk& bulk, const pdu::Header& header, agentx::Handler* handler, Sink& sink) {
  // RFC 2741 7.2.3.2: the first NonRepeaters ranges once, as GetNext; then
  // up to MaxRepetitions rows of the others, each range going on from what
  // it found in the row before.
  const std::size_t ranges = bulk.SearchRanges.size();
  const std::size_t nonRepeaters = std::min<std::size_t>(bulk.NonRepeaters, ranges);
  const std::size_t repeaters = ranges - nonRepeaters;
  std::size_t rows = repeaters == 0 ? 0 : bulk.MaxRepetitions;
  if (rows > 0 && nonRepeaters + rows * repeaters > kMaxBulkVarbinds) {
    const std::size_t room = kMaxBulkVarbinds > nonRepeaters ? kMaxBulkVarbinds - nonRepeaters : 0;
    rows = std::max<std::size_t>(1, room / repeaters);
  }
  sink.reserve(nonRepeaters + rows * repeaters);
  Answer& answer = scratch.answer;
  std::size_t index = 0;
  // One step of a range: from `from` (at it when include) to `to`. Gives
  // the name found, or none at the end of the view.
  auto step = [&](const OID& from, bool include, const OID& to) -> bool {
    ++index;
    answer.clear();
    if (handler) {
      if (auto st = handler->GetNext(from, include, to, header, answer); !st) {
        handlingFailed(st.error());
        sink.error(pdu::ErrorProcessing, static_cast<std::uint16_t>(index));
      }
    }
    if (!answer.Name.empty()) {
      sink.add(answer);
      return true;
    }
    sink.substitute(from, pdu::VariableTypeEndOfMIBView);
    return false;
  };
  OID& from = scratch.from;
  OID& to = scratch.to;
  for (std::size_t i = 0; i < nonRepeaters; ++i) {
    const pdu::Range& range = bulk.SearchRanges[i];
    range.From.GetIdentifier(from);
    range.To.GetIdentifier(to);
    step(from, range.From.GetInclude(), to);
  }
  if (rows == 0) return;
  struct Column {
    OID at;
    OID to;
    bool include;
    bool ended = false;
  };
  std::vector<Column> columns;
  columns.reserve(repeaters);
  for (std::size_t i = nonRepeaters; i < ranges; ++i) {
    const pdu::Range& range = bulk.SearchRanges[i];
    columns.push_back({range.From.GetIdentifier(), range.To.GetIdentifier(), range.From.GetInclude()});
  }
  for (std::size_t row = 0; row < rows; ++row) {
    bool any = false;
    for (Column& c : columns) {
      if (c.ended) {
        // A range at its end stays there, as in SNMP's own GetBulk.
        ++index;
        sink.substitute(c.at, pdu::VariableTypeEndOfMIBView);
        continue;
      }
      if (step(c.at, c.include, c.to)) {
        c.at = answer.Name;
        c.include = false;
        any = true;
      } else {
        c.ended = true;
      }
    }
    // Every range at its end: further rows would repeat this one.
    if (!any) break;
  }
}

pdu::HeaderPacket Session::handle(const pdu::HeaderPacket& request) {
  if (request.Packet && request.Packet->Type() == pdu::TypeCleanupSet) return {};
  auto response = std::make_shared<pdu::Response>();
  pdu::HeaderPacket out;
  out.Header.SessionID = request.Header.SessionID;
  out.Header.TransactionID = request.Header.TransactionID;
  out.Header.PacketID = request.Header.PacketID;
  out.Header.Flags = pdu::FlagNone;
  out.Packet = response;
  ResponseSink sink{*response};
  answer(request.Header, request.Packet.get(), sink);
  return out;
}

Status Session::answerInto(const pdu::Header& header, const pdu::Packet* request, pdu::Bytes& out) {
  // RFC 2741 7.2.4.4: a CleanupSet is not answered.
  if (request && request->Type() == pdu::TypeCleanupSet) return {};
  const std::size_t start = out.size();
  // Header and the Response's fixed part; length and error are filled in last.
  pdu::Header head;
  head.Type = pdu::TypeResponse;
  head.SessionID = header.SessionID;
  head.TransactionID = header.TransactionID;
  head.PacketID = header.PacketID;
  head.AppendBinary(out);
  pdu::putU32(out, 0);  // sysUpTime
  pdu::putU16(out, 0);  // error
  pdu::putU16(out, 0);  // index
  WireSink sink{out, {}};
  answer(header, request, sink);
  if (sink.failed) {
    out.resize(start);
    return std::move(sink.status);
  }
  const std::size_t length = out.size() - start - pdu::Header::kSize;
  pdu::storeU32(out.data() + start + 16, static_cast<std::uint32_t>(length));
  if (sink.failure != pdu::ErrorNone) {
    pdu::storeU16(out.data() + start + pdu::Header::kSize + 4, sink.failure);
    pdu::storeU16(out.data() + start + pdu::Header::kSize + 6, sink.index);
  }
  return {};
}

}  // namespace relvane::agentx
