/*
 * Binds object OIDs to value handlers and answers exact and next-object lookups by binary search.
 * Register appends entries and stores each distinct head once; sort() then orders the entries and
 * drops duplicates, and both lookups rely on that order. A hit runs the entry's handler with a key
 * made from the session and transaction ids, and its result becomes a value, an absent object or a
 * failure, which the overrides translate for the session. The text comparisons at the end work on
 * dotted strings and use no registry.
 */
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
  auto& ids = oid.ids();
  std::uint32_t last = 0, whole = kWhole;
  if (!ids.empty()) {
    last = ids.back();
    ids.pop_back();
    whole = 0;
  }
  // The index offered is the place a new head will take in heads_, so the push must follow
  // directly. The top bit of Entry::head is the kWhole flag, so indexes have to stay below 2^31.
  auto [it, fresh] = headIndex_.try_emplace(std::move(ids), static_cast<std::uint32_t>(heads_.size()));
  if (fresh) heads_.push_back(it->first);
  entries_.push_back(Entry{it->second | whole, last, std::move(handler)});
}

void AgentXHandler::Register(std::string_view oid, ValueHandler handler) {
  auto parsed = agentx::ParseOID(oid);
  if (!parsed) platform::fatalf("Invalid OID: {}", oid);
  Register(std::move(*parsed), std::move(handler));
}

std::strong_ordering AgentXHandler::compare(const Entry& e, const std::vector<std::uint32_t>& ids) const {
  const auto& head = heads_[e.head & ~kWhole];
  const std::size_t n = std::min(head.size(), ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (head[i] != ids[i]) return head[i] <=> ids[i];
  }
  if (e.head & kWhole) return head.size() <=> ids.size();
  if (ids.size() <= head.size()) return std::strong_ordering::greater;  // ids is a proper prefix
  if (e.last != ids[n]) return e.last <=> ids[n];
  return head.size() + 1 <=> ids.size();
}

std::strong_ordering AgentXHandler::compare(const Entry& a, const Entry& b) const {
  if (a.head == b.head) return a.last <=> b.last;  // the common case: one head
  const auto& ha = heads_[a.head & ~kWhole];
  const auto& hb = heads_[b.head & ~kWhole];
  // The lengths count last as one more sub-identifier, so entries split at different points
  // compare as whole OIDs: {1, 3} with 6 precedes {1, 3, 6} with 1, being its prefix.
  const std::size_t na = ha.size() + ((a.head & kWhole) ? 0 : 1);
  const std::size_t nb = hb.size() + ((b.head & kWhole) ? 0 : 1);
  for (std::size_t i = 0; i < std::min(na, nb); ++i) {
    std::uint32_t x = i < ha.size() ? ha[i] : a.last, y = i < hb.size() ? hb[i] : b.last;
    if (x != y) return x <=> y;
  }
  return na <=> nb;
}

agentx::OID AgentXHandler::oidOf(const Entry& e) const {
  std::vector<std::uint32_t> ids;
  const auto& head = heads_[e.head & ~kWhole];
  ids.reserve(head.size() + 1);
  ids.assign(head.begin(), head.end());
  if (!(e.head & kWhole)) ids.push_back(e.last);
  return agentx::OID(std::move(ids));
}

void AgentXHandler::sort() {
  headIndex_.clear();
  // Equal OIDs keep only the latest registration: order the positions, the
  // earlier registration first among equals, then keep the last of each run
  // of equals. Ordering 4-byte positions and moving the entries in place
  // needs a fifth of the spare memory a stable sort of the entries takes,
  // which counts at a rebuild, while the old registry still serves.
  const std::size_t n = entries_.size();
  std::vector<std::uint32_t> from(n);
  for (std::size_t i = 0; i < n; ++i) from[i] = static_cast<std::uint32_t>(i);
  std::sort(from.begin(), from.end(), [this](std::uint32_t a, std::uint32_t b) {
    auto c = compare(entries_[a], entries_[b]);
    return c < 0 || (c == 0 && a < b);
  });
  // Place i takes the entry at from[i]; follow each cycle once.
  for (std::size_t i = 0; i < n; ++i) {
    if (from[i] == i) continue;
    // One spare entry is enough for a whole cycle. With from = {2, 0, 1}, place 0 takes entry 2,
    // place 2 takes entry 1 and place 1 gets the held entry 0. Each filled place is marked
    // from[at] = at, so the outer loop passes over it later.
    Entry held = std::move(entries_[i]);
    std::size_t at = i;
    while (from[at] != i) {
      std::size_t next = from[at];
      entries_[at] = std::move(entries_[next]);
      from[at] = static_cast<std::uint32_t>(at);
      at = next;
    }
    entries_[at] = std::move(held);
    from[at] = static_cast<std::uint32_t>(at);
  }
  from = {};
  auto out = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = it + 1;
    while (next != entries_.end() && compare(*it, *next) == 0) ++next;
    // The test avoids moving an entry onto itself, which could leave its handler in an unspecified
    // state.
    if (out != next - 1) *out = std::move(*(next - 1));
    ++out;
    it = next;
  }
  entries_.erase(out, entries_.end());
  entries_.shrink_to_fit();
}

RegistryAnswer AgentXHandler::answer(const Entry& e, const std::string& key, bool* absent) const {
  Value v = e.handler(key);
  if (v.isInteger() || v.isGauge32() || v.isText()) return RegistryAnswer{oidOf(e), std::move(v), std::nullopt};
  // A handler with nothing still returns its OID and does not set absent, so GetNext stops here
  // instead of stepping over the object.
  if (v.isNone()) return RegistryAnswer{oidOf(e), Value::none(), std::nullopt};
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
                             [this](const Entry& e, const agentx::OID& o) { return compare(e, o.ids()) < 0; });
  // The search gives the first entry not before oid, which may be a later object, so equality is
  // checked.
  if (it == entries_.end() || compare(*it, oid.ids()) != 0) return RegistryAnswer{};
  return answer(*it, transactionKey(sessionID, transactionID), nullptr);
}

RegistryAnswer AgentXHandler::GetNext(const agentx::OID& from, bool include, const agentx::OID& to,
                                      std::uint32_t sessionID, std::uint32_t transactionID) const {
  // upper_bound passes the searched OID first, hence the second lambda's reversed parameters:
  // compare(e, o) > 0 means that o comes before e.
  auto it = include ? std::lower_bound(entries_.begin(), entries_.end(), from,
                                       [this](const Entry& e, const agentx::OID& o) { return compare(e, o.ids()) < 0; })
                    : std::upper_bound(entries_.begin(), entries_.end(), from,
                                       [this](const agentx::OID& o, const Entry& e) { return compare(e, o.ids()) > 0; });
  std::string key;
  for (; it != entries_.end(); ++it) {
    if (!to.empty() && compare(*it, to.ids()) >= 0) break;
    // Made at the first entry inside the range, so a search without one formats nothing; later
    // entries reuse the same key.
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
  } else if (a.value.isGauge32()) {
    out.Type = agentx::pdu::VariableTypeGauge32;
    out.Value = a.value.asGauge32();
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

// Walks both texts one component at a time and compares numbers, so "1.3.10" follows "1.3.9". A
// text is used up only when its index passes its size: for "1.3" against "1.3.0" the first runs
// out in the third round and the result is -1.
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
