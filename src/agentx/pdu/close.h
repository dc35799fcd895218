// agentx-Close-PDU payload (RFC 2741 section 6.2.2): the reason, then three
// reserved bytes. The subagent only receives it: the master agent ends a
// session with it.
#pragma once

#include <cstdint>
#include <string>

#include "agentx/pdu/packet.h"

namespace relvane::agentx::pdu {

enum CloseReason : std::uint8_t {
  CloseReasonOther = 1,
  CloseReasonParseError = 2,
  CloseReasonProtocolError = 3,
  CloseReasonTimeouts = 4,
  CloseReasonShutdown = 5,
  CloseReasonByManager = 6,
};

// "reasonTimeouts", ...; "reasonUnknown (%d)" for other codes.
std::string String(CloseReason r);

class Close : public Packet {
 public:
  CloseReason Reason = CloseReasonOther;

  Status AppendBinary(Bytes& out) const override;
  pdu::Type Type() const override { return TypeClose; }
  // Reads the reason byte; the reserved bytes are not required.
  Status UnmarshalBinary(ByteView data) override;
  std::string String() const override { return "{" + pdu::String(Reason) + "}"; }
};

}  // namespace relvane::agentx::pdu
