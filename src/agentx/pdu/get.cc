#include "agentx/pdu/get.h"

namespace relvane::agentx::pdu {

OID Get::GetOID() const {
  if (SearchRanges.empty()) return OID();
  return SearchRanges.front().From.GetIdentifier();
}

}  // namespace relvane::agentx::pdu
