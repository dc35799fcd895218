#include "agentx/marshaler/multi.h"

namespace relvane::agentx::marshaler {

Status Multi::AppendBinary(pdu::Bytes& out) const {
  for (const Marshaler* m : members_) {
    if (auto st = m->AppendBinary(out); !st) return st;
  }
  return {};
}

}  // namespace relvane::agentx::marshaler
