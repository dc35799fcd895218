// agentx-Register-PDU payload: timeout and priority, then the subtree. No
// range registration, no upper bound, default context.
#pragma once

#include "agentx/pdu/object_identifier.h"
#include "agentx/pdu/packet.h"
#include "agentx/pdu/timeout.h"

namespace relvane::agentx::pdu {

class Register : public Packet {
 public:
  pdu::Timeout Timeout;
  ObjectIdentifier Subtree;

  Status AppendBinary(Bytes& out) const override;
  pdu::Type Type() const override { return TypeRegister; }
  // Never received: accepts anything and changes nothing.
  Status UnmarshalBinary(ByteView) override { return {}; }
  std::string String() const override;
};

}  // namespace relvane::agentx::pdu
