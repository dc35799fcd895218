#include "relvane/serve/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/decimal.h"
#include "platform/log.h"

namespace relvane {

std::string transactionKey(std::uint32_t sessionID, std::uint32_t transactionID) {
  return fmt::format("{}.{}", sessionID, transactionID);
}

void AgentXHandler::Register(agentx::OID oid, ValueHandler handler) {
  entries_.push_back(Entry{std::move(oid), nextSeq_++, std::move(handler)});
}

void AgentXHandler::Register(std::string_view oid, ValueHandler handler) {
  auto parsed = agentx::ParseOID(oid);
  if (!parsed) platform::fatalf("Invalid OID: {}", oid);
  Register(std::move(*parsed), std::move(handler));
}

void AgentXHandler::sort() {
  // Equal OIDs keep only the latest registration.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    if (auto c = a.oid <=> b.oid; c != 0) return c < 0;
    return a.seq > b.seq;
  });
  auto last = std::unique(entries_.begin(), entries_.end(),
                          [](const Entry& a, const Entry& b) { return a.oid == b.oid; });
  entries_.erase(last, entries_.end());
}

RegistryAnswer AgentXHandler::answer(const Entry& e, const std::string& key, bool* absent) const {
  Value v = e.handler(key);
  if (v.isInteger() || v.isText()) return RegistryAnswer{e.oid, std::move(v), std::nullopt};
  if (v.isNone()) return RegistryAnswer{e.oid, Value::none(), std::nullopt};
  if (v.isError()) {
    const Error& err = v.asError();
    // A deleted trigger or a field that does not convert: the object has no
    // value, now or on a retry. Anything else is a read that failed.
    if (err.kind() != ErrorKind::kNotFound && err.kind() != ErrorKind::kConversion)
      return RegistryAnswer{std::nullopt, Value::none(), err};  // the session logs it
    if (err.kind() == ErrorKind::kNotFound) platform::logLine(platform::escapeControl(err.text()));
  }
  if (absent) *absent = true;
  return RegistryAnswer{};
}

RegistryAnswer AgentXHandler::Get(const agentx::OID& oid, std::uint32_t sessionID,
                                  std::uint32_t transactionID) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), oid,
                             [](const Entry& e, const agentx::OID& o) { return e.oid < o; });
  if (it == entries_.end() || it->oid != oid) return RegistryAnswer{};
  return answer(*it, transactionKey(sessionID, transactionID), nullptr);
}

RegistryAnswer AgentXHandler::GetNext(const agentx::OID& from, bool include, const agentx::OID& to,
                                      std::uint32_t sessionID, std::uint32_t transactionID) const {
  auto it = include ? std::lower_bound(entries_.begin(), entries_.end(), from,
                                       [](const Entry& e, const agentx::OID& o) { return e.oid < o; })
                    : std::upper_bound(entries_.begin(), entries_.end(), from,
                                       [](const agentx::OID& o, const Entry& e) { return o < e.oid; });
  std::string key;
  for (; it != entries_.end(); ++it) {
    if (!to.empty() && !(it->oid < to)) break;
    if (key.empty()) key = transactionKey(sessionID, transactionID);
    bool absent = false;
    RegistryAnswer a = answer(*it, key, &absent);
    if (!absent) return a;
  }
  return RegistryAnswer{};
}

namespace {

void fill(const RegistryAnswer& a, agentx::Answer& out) {
  if (!a.oid) return;
  out.Name = *a.oid;
  if (a.value.isInteger()) {
    out.Type = agentx::pdu::VariableTypeInteger;
    out.Value = a.value.asInteger();
  } else if (a.value.isText()) {
    out.Type = agentx::pdu::VariableTypeOctetString;
    out.Value = a.value.asText();
  } else {
    out.Type = agentx::pdu::VariableTypeNoSuchObject;
  }
}

}  // namespace

Status AgentXHandler::Get(const agentx::OID& requested, const agentx::pdu::Header& header,
                          agentx::Answer& answer) {
  RegistryAnswer a = Get(requested, header.SessionID, header.TransactionID);
  if (a.failure) return fail(std::move(*a.failure));
  fill(a, answer);
  return {};
}

Status AgentXHandler::GetNext(const agentx::OID& from, bool include, const agentx::OID& to,
                              const agentx::pdu::Header& header, agentx::Answer& answer) {
  RegistryAnswer a = GetNext(from, include, to, header.SessionID, header.TransactionID);
  if (a.failure) return fail(std::move(*a.failure));
  fill(a, answer);
  return {};
}

namespace {

std::uint64_t component(std::string_view part, std::string_view whole) {
  auto v = platform::parseUnsignedDecimal32(part);
  if (!v) platform::fatalf("Invalid OID: {}", whole);
  return *v;
}

}  // namespace

int oidsCompare(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  std::size_t i = 0, j = 0;
  while (true) {
    bool aDone = i > a.size(), bDone = j > b.size();
    if (aDone || bDone) {
      if (aDone && bDone) return 0;
      return aDone ? -1 : 1;
    }
    std::size_t ai = a.find('.', i), bj = b.find('.', j);
    if (ai == std::string_view::npos) ai = a.size();
    if (bj == std::string_view::npos) bj = b.size();
    std::uint64_t x = component(a.substr(i, ai - i), a);
    std::uint64_t y = component(b.substr(j, bj - j), b);
    if (x != y) return x > y ? 1 : -1;
    i = ai + 1;
    j = bj + 1;
  }
}

bool oidWithin(std::string_view oid, std::string_view from, bool include, std::string_view to) {
  int c = oidsCompare(from, oid);
  if (!(c == -1 || (c == 0 && include))) return false;
  return to.empty() || oidsCompare(to, oid) == 1;
}

}  // namespace relvane
