// agentx-Open-PDU payload: timeout (priority 0), identifier, description.
#pragma once

#include "agentx/pdu/object_identifier.h"
#include "agentx/pdu/octet_string.h"
#include "agentx/pdu/packet.h"
#include "agentx/pdu/timeout.h"

namespace relvane::agentx::pdu {

class Open : public Packet {
 public:
  pdu::Timeout Timeout;
  ObjectIdentifier ID;
  OctetString Description;

  Status AppendBinary(Bytes& out) const override;
  pdu::Type Type() const override { return TypeOpen; }
  // Never received: accepts anything and changes nothing.
  Status UnmarshalBinary(ByteView) override { return {}; }
  std::string String() const override;
};

}  // namespace relvane::agentx::pdu
