#include "agentx/session.h"

#include <fmt/format.h>

#include "agentx/client.h"
#include "agentx/pdu/get.h"
#include "agentx/pdu/get_next.h"
#include "agentx/pdu/notify.h"
#include "agentx/pdu/open.h"
#include "agentx/pdu/register.h"
#include "agentx/pdu/response.h"
#include "agentx/pdu/timeout.h"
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

// Sends and checks the answer; the response is returned for its header.
Result<pdu::HeaderPacket> exchange(Client* client, pdu::HeaderPacket packet) {
  auto response = client->request(std::move(packet));
  if (!response) return response;
  if (auto st = checkError(*response); !st) return fail(std::move(st.error()));
  return response;
}

// The same on one connection only (the one of that generation), waiting
// one request's time at most.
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
  std::lock_guard lock(packetsMu_);
  openRequestPacket_ = std::move(packet);
  return {};
}

Status Session::Register(std::uint8_t priority, const OID& subtree) {
  {
    std::lock_guard lock(packetsMu_);
    if (registerRequestPacket_) return failf("session {} is already registered", ID());
  }
  auto payload = std::make_shared<pdu::Register>();
  payload->Timeout = pdu::Timeout(timeout_, priority);
  payload->Subtree.SetIdentifier(subtree);
  auto packet = requestPacket(ID(), payload);
  auto response = exchange(client_, packet);
  if (!response) {
    return fail(std::move(response.error()).annotate(fmt::format("failed to register {}", subtree.String())));
  }
  std::lock_guard lock(packetsMu_);
  registerRequestPacket_ = std::move(packet);
  return {};
}

Status Session::Notify(const pdu::Variables& variables) {
  const auto deadline = std::chrono::steady_clock::now() + client_->requestWait();
  auto payload = std::make_shared<pdu::Notify>();
  payload->Variables = variables;
  for (int attempt = 1;; ++attempt) {
    auto on = openID(deadline);
    if (!on) {
      return fail(Error(fmt::format("no session open on the master agent within {}",
                                    pdu::DurationString(client_->requestWait())),
                        ErrorKind::kTimeout)
                      .annotate("failed to send notification"));
    }
    bool written = false;
    auto response = client_->requestOn(on->second, requestPacket(on->first, payload), deadline, written);
    bool raced = !written;
    if (response) {
      auto* answer = dynamic_cast<const pdu::Response*>(response->Packet.get());
      raced = answer != nullptr && answer->Error == pdu::ErrorNotOpen;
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
    std::lock_guard lock(packetsMu_);
    packet = this->*stored;
  }
  if (!packet) return std::nullopt;
  packet->Header.SessionID = ID();
  auto response = exchangeOn(client_, generation, *packet);
  if (!response) return fail(std::move(response.error()).annotate(std::string(failure)));
  return response->Header;
}

Status Session::reopenOpen(std::uint64_t generation) {
  auto answered = resend(&Session::openRequestPacket_, "failed to reopen session", generation);
  if (!answered) return fail(std::move(answered.error()));
  if (*answered) opened((*answered)->SessionID, generation);
  return {};
}

Status Session::reopenRegister(std::uint64_t generation) {
  auto answered = resend(&Session::registerRequestPacket_, "failed to register again", generation);
  if (!answered) return fail(std::move(answered.error()));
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
  void processingError(std::uint16_t index) {
    if (response.Error != pdu::ErrorNone) return;
    response.Error = pdu::ErrorProcessing;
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
  bool error = false;
  std::uint16_t index = 0;
  void processingError(std::uint16_t at) {
    if (error) return;
    error = true;
    index = at;
  }
};

// Scratch for the hot path, one set per serving thread.
struct Scratch {
  OID from;
  OID to;
  Answer answer;
};
thread_local Scratch scratch;

}  // namespace

template <typename Sink>
void Session::answer(const pdu::Header& header, const pdu::Packet* request, Sink& sink) {
  std::shared_ptr<agentx::Handler> handler = Handler();
  const pdu::Type type = request ? request->Type() : pdu::TypeResponse;
  if (!handler && (type == pdu::TypeGet || type == pdu::TypeGetNext)) {
    // Nothing known yet about the subtree: an error, never a value or an end.
    if (!warnedNoHandler_.exchange(true)) logf("warning: no handler for session {} specified", ID());
    sink.processingError(1);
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
            logf("error while handling packet: {}", platform::escapeControl(st.error().text()));
            sink.processingError(index);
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
            logf("error while handling packet: {}", platform::escapeControl(st.error().text()));
            sink.processingError(index);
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
    default: {
      logf("cannot handle unrequested packet: {}", platform::escapeControl(pdu::String(header, request)));
      sink.processingError(0);
      break;
    }
  }
}

pdu::HeaderPacket Session::handle(const pdu::HeaderPacket& request) {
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
  if (sink.error) {
    pdu::storeU16(out.data() + start + pdu::Header::kSize + 4, pdu::ErrorProcessing);
    pdu::storeU16(out.data() + start + pdu::Header::kSize + 6, sink.index);
  }
  return {};
}

}  // namespace relvane::agentx
