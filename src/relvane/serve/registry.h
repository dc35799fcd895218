// The OID registry of one subtree session: binds object OIDs to value
// handlers and answers Get and GetNext from them. Filled by one thread
// (Register, then sort), then published and only read, without locks.
//
// Objects are keyed by their parsed OID, so "1.3.007" and "1.3.7" are one
// object (the later registration wins) and walks order them numerically.
// An object's OID is kept as its last sub-identifier and the index of the
// rest (its head) in a list of the registry's distinct heads: the objects
// of a subtree share a few heads (base.field), so an object costs a few
// bytes beside its handler.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/handler.h"
#include "agentx/value/oid.h"
#include "relvane/values/value.h"

namespace relvane {

// The answer for one varbind. An absent oid means "not found": the session
// answers noSuchObject (Get) or endOfMibView (GetNext). A present oid comes
// with an integer or a text value, or with no value when the handler had
// nothing: that object is answered as noSuchObject. A failure means the
// value exists but could not be read (Zabbix failed or timed out): the
// session answers processingError, so the manager sees an error and never
// a missing object or the end of a table.
struct RegistryAnswer {
  std::optional<agentx::OID> oid;
  Value value;  // integer or text when oid is present
  std::optional<Error> failure;
};

class AgentXHandler : public agentx::Handler {
 public:
  // Room for n objects, so the registry holds no spare capacity.
  void reserve(std::size_t n) { entries_.reserve(n); }
  // Adds an object; does not sort.
  void Register(agentx::OID oid, ValueHandler handler);
  // The same from an OID text; one that does not parse ends the process with
  // "Invalid OID: <text>".
  void Register(std::string_view oid, ValueHandler handler);
  // Orders the objects; called once before the registry is published.
  void sort();
  // Keeps what handlers point into (see TriggerHandlers) for as long as the
  // registry lives.
  void keep(std::shared_ptr<const void> owned) { kept_.push_back(std::move(owned)); }

  RegistryAnswer Get(const agentx::OID& oid, std::uint32_t sessionID,
                     std::uint32_t transactionID) const;
  // The first object within (from, to) — from itself only when include is
  // set; an empty `to` means no upper bound. An object without a value — its
  // trigger is gone (ErrorKind::kNotFound) or its field does not convert
  // (ErrorKind::kConversion) — is stepped over, as Get calls it absent; any
  // other failure ends the search with that failure.
  RegistryAnswer GetNext(const agentx::OID& from, bool include, const agentx::OID& to,
                         std::uint32_t sessionID, std::uint32_t transactionID) const;

  std::size_t size() const { return entries_.size(); }

  // The session's view: a failure is returned as the error (the session
  // answers processingError); an unanswered object leaves the answer's Name
  // empty, a handler with nothing gives noSuchObject at the OID.
  Status Get(const agentx::OID& requested, const agentx::pdu::Header& header,
             agentx::Answer& answer) override;
  Status GetNext(const agentx::OID& from, bool include, const agentx::OID& to,
                 const agentx::pdu::Header& header, agentx::Answer& answer) override;

 private:
  // The OID is heads_[head] followed by last, or heads_[head & ~kWhole]
  // alone when kWhole is set (an OID without sub-identifiers).
  struct Entry {
    std::uint32_t head;
    std::uint32_t last;
    ValueHandler handler;
  };
  static constexpr std::uint32_t kWhole = 1u << 31;

  std::strong_ordering compare(const Entry& e, const std::vector<std::uint32_t>& ids) const;
  std::strong_ordering compare(const Entry& a, const Entry& b) const;
  agentx::OID oidOf(const Entry& e) const;
  RegistryAnswer answer(const Entry& e, const std::string& key, bool* absent) const;

  std::vector<Entry> entries_;
  std::vector<std::vector<std::uint32_t>> heads_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> headIndex_;  // while registering
  std::vector<std::shared_ptr<const void>> kept_;
};

// "%d.%d" of the session and transaction ids.
std::string transactionKey(std::uint32_t sessionID, std::uint32_t transactionID);

// OID order on text forms: -1, 0 or 1. A component that is not a decimal
// number ends the process with "Invalid OID: <text>".
int oidsCompare(std::string_view a, std::string_view b);
// from < oid (or from == oid when include) and oid < to.
bool oidWithin(std::string_view oid, std::string_view from, bool include, std::string_view to);

}  // namespace relvane
