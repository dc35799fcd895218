// An AgentX handler over a fixed sorted table, for tests: Get finds the
// exact OID, GetNext the first OID after the start (or at it, when
// inclusive) and before the end. OIDs listed in `failing` return an error.
#pragma once

#include <map>
#include <set>
#include <utility>

#include "agentx/handler.h"

namespace relvane::testing {

class AgentXTableHandler : public agentx::Handler {
 public:
  struct Entry {
    agentx::pdu::VariableType type;
    agentx::pdu::Value value;
  };
  std::map<agentx::OID, Entry> table;
  std::set<agentx::OID> failing;

  void add(const agentx::OID& oid, agentx::pdu::VariableType type, agentx::pdu::Value value) {
    table[oid] = Entry{type, std::move(value)};
  }

  Status Get(const agentx::OID& requested, const agentx::pdu::Header&, agentx::Answer& answer) override {
    if (failing.count(requested)) return failf("cannot read {}", requested.String());
    auto it = table.find(requested);
    if (it == table.end()) return {};
    fill(it, answer);
    return {};
  }

  Status GetNext(const agentx::OID& from, bool include, const agentx::OID& to, const agentx::pdu::Header&,
                 agentx::Answer& answer) override {
    auto it = include ? table.lower_bound(from) : table.upper_bound(from);
    if (it == table.end() || (!to.empty() && !(it->first < to))) return {};
    if (failing.count(it->first)) {
      fill(it, answer);
      return failf("cannot read {}", it->first.String());
    }
    fill(it, answer);
    return {};
  }

 private:
  static void fill(std::map<agentx::OID, Entry>::const_iterator it, agentx::Answer& answer) {
    answer.Name = it->first;
    answer.Type = it->second.type;
    answer.Value = it->second.value;
  }
};

}  // namespace relvane::testing
