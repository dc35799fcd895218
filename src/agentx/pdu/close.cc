#include "agentx/pdu/close.h"

#include <fmt/format.h>

namespace relvane::agentx::pdu {

std::string String(CloseReason r) {
  switch (r) {
    case CloseReasonOther: return "reasonOther";
    case CloseReasonParseError: return "reasonParseError";
    case CloseReasonProtocolError: return "reasonProtocolError";
    case CloseReasonTimeouts: return "reasonTimeouts";
    case CloseReasonShutdown: return "reasonShutdown";
    case CloseReasonByManager: return "reasonByManager";
  }
  return fmt::format("reasonUnknown ({})", static_cast<unsigned>(r));
}

Status Close::AppendBinary(Bytes& out) const {
  putU8(out, Reason);
  putU8(out, 0);
  putU16(out, 0);
  return {};
}

Status Close::UnmarshalBinary(ByteView data) {
  if (data.empty()) return fail(shortData(data.size(), "a close", 1));
  Reason = static_cast<CloseReason>(data[0]);
  return {};
}

}  // namespace relvane::agentx::pdu
