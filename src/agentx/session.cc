#include "agentx/session.h"

#include "agentx/client.h"
#include "agentx/pdu/get.h"
#include "agentx/pdu/get_next.h"
#include "agentx/pdu/notify.h"
#include "agentx/pdu/open.h"
#include "agentx/pdu/register.h"
#include "agentx/pdu/response.h"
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

}  // namespace

Status Session::open(const OID& id, std::string_view description) {
  auto payload = std::make_shared<pdu::Open>();
  payload->Timeout = pdu::Timeout(timeout_, 0);
  payload->ID.SetIdentifier(id);
  payload->Description.Text = std::string(description);
  auto packet = requestPacket(sessionID_.load(), payload);
  auto response = exchange(client_, packet);
  if (!response) return fail(std::move(response.error()).annotate("failed to open session"));
  sessionID_.store(response->Header.SessionID);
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
  auto payload = std::make_shared<pdu::Notify>();
  payload->Variables = variables;
  auto response = exchange(client_, requestPacket(ID(), payload));
  if (!response) return fail(std::move(response.error()).annotate("failed to send notification"));
  return {};
}

Status Session::reopen() {
  std::optional<pdu::HeaderPacket> openPacket, registerPacket;
  {
    std::lock_guard lock(packetsMu_);
    openPacket = openRequestPacket_;
    registerPacket = registerRequestPacket_;
  }
  if (openPacket) {
    openPacket->Header.SessionID = ID();
    auto response = exchange(client_, *openPacket);
    if (!response) return fail(std::move(response.error()).annotate("failed to reopen session"));
    sessionID_.store(response->Header.SessionID);
  }
  if (registerPacket) {
    registerPacket->Header.SessionID = ID();
    auto response = exchange(client_, *registerPacket);
    if (!response) return fail(std::move(response.error()).annotate("failed to register again"));
  }
  return {};
}

pdu::HeaderPacket Session::handle(const pdu::HeaderPacket& request) {
  auto response = std::make_shared<pdu::Response>();
  pdu::HeaderPacket out;
  out.Header.SessionID = request.Header.SessionID;
  out.Header.TransactionID = request.Header.TransactionID;
  out.Header.PacketID = request.Header.PacketID;
  out.Header.Flags = pdu::FlagNone;
  out.Packet = response;

  std::shared_ptr<agentx::Handler> handler = Handler();
  switch (request.Packet ? request.Packet->Type() : pdu::TypeResponse) {
    case pdu::TypeGet:
      answerGet(request, handler.get(), *response);
      break;
    case pdu::TypeGetNext:
      answerGetNext(request, handler.get(), *response);
      break;
    default:
      logf("cannot handle unrequested packet: {}", platform::escapeControl(request.String()));
      response->Error = pdu::ErrorProcessing;
      break;
  }
  return out;
}

namespace {

void appendAnswer(pdu::Response& response, Answer& answer) {
  pdu::Variable& v = response.Variables.emplace_back();
  v.Type = answer.Type;
  v.Name.Subidentifiers = std::move(answer.Name.ids());
  v.Value = std::move(answer.Value);
}

void appendSubstitute(pdu::Response& response, const OID& name, pdu::VariableType type) {
  pdu::Variable& v = response.Variables.emplace_back();
  v.Type = type;
  v.Name.SetIdentifier(name);
}

}  // namespace

void Session::answerGet(const pdu::HeaderPacket& request, agentx::Handler* handler,
                        pdu::Response& response) {
  const auto& get = static_cast<const pdu::Get&>(*request.Packet);
  if (handler == nullptr) logf("warning: no handler for session {} specified", ID());
  response.Variables.reserve(get.SearchRanges.size());
  Answer answer;
  for (const pdu::Range& range : get.SearchRanges) {
    OID requested = range.From.GetIdentifier();
    if (handler == nullptr) {
      appendSubstitute(response, requested, pdu::VariableTypeNull);
      continue;
    }
    answer.clear();
    if (auto st = handler->Get(requested, request.Header, answer); !st) {
      logf("error while handling packet: {}", platform::escapeControl(st.error().text()));
      response.Error = pdu::ErrorProcessing;
    }
    if (!answer.Name.empty()) {
      appendAnswer(response, answer);
    } else {
      appendSubstitute(response, requested, pdu::VariableTypeNoSuchObject);
    }
  }
}

void Session::answerGetNext(const pdu::HeaderPacket& request, agentx::Handler* handler,
                            pdu::Response& response) {
  if (handler == nullptr) {
    logf("warning: no handler for session {} specified", ID());
    return;
  }
  const auto& next = static_cast<const pdu::GetNext&>(*request.Packet);
  response.Variables.reserve(next.SearchRanges.size());
  Answer answer;
  for (const pdu::Range& range : next.SearchRanges) {
    OID from = range.From.GetIdentifier();
    OID to = range.To.GetIdentifier();
    answer.clear();
    if (auto st = handler->GetNext(from, range.From.GetInclude(), to, request.Header, answer); !st) {
      logf("error while handling packet: {}", platform::escapeControl(st.error().text()));
      response.Error = pdu::ErrorProcessing;
    }
    if (!answer.Name.empty()) {
      appendAnswer(response, answer);
    } else {
      appendSubstitute(response, from, pdu::VariableTypeEndOfMIBView);
    }
  }
}

}  // namespace relvane::agentx
