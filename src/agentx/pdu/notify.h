// agentx-Notify-PDU payload: the varbind list as given (sysUpTime.0 and
// snmpTrapOID.0 first, by the caller).
#pragma once

#include "agentx/pdu/packet.h"
#include "agentx/pdu/variable.h"

namespace relvane::agentx::pdu {

class Notify : public Packet {
 public:
  pdu::Variables Variables;

  Status AppendBinary(Bytes& out) const override { return Variables.AppendBinary(out); }
  pdu::Type Type() const override { return TypeNotify; }
  // Never received: accepts anything and changes nothing.
  Status UnmarshalBinary(ByteView) override { return {}; }
  std::string String() const override { return "{" + Variables.String() + "}"; }
};

}  // namespace relvane::agentx::pdu
