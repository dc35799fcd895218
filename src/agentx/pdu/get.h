// agentx-Get-PDU payload. Every search range is decoded: the master agent
// packs several objects of one SNMP GET into one Get, and each range needs
// its own varbind in the answer.
#pragma once

#include "agentx/pdu/packet.h"
#include "agentx/pdu/range.h"

namespace relvane::agentx::pdu {

class Get : public Packet {
 public:
  Ranges SearchRanges;

  // The start of the first search range (prefix expanded); the null OID
  // when there is none.
  OID GetOID() const;

  // Never sent by the subagent: encodes to nothing.
  Status AppendBinary(Bytes&) const override { return {}; }
  pdu::Type Type() const override { return TypeGet; }
  Status UnmarshalBinary(ByteView data) override { return SearchRanges.UnmarshalBinary(data); }
  std::string String() const override { return "{" + SearchRanges.String() + "}"; }
};

}  // namespace relvane::agentx::pdu
