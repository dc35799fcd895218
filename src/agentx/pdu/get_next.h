// agentx-GetNext-PDU payload: search ranges until the payload is used up.
#pragma once

#include "agentx/pdu/packet.h"
#include "agentx/pdu/range.h"

namespace relvane::agentx::pdu {

class GetNext : public Packet {
 public:
  Ranges SearchRanges;

  // Never sent by the subagent: encodes to nothing.
  Status AppendBinary(Bytes&) const override { return {}; }
  pdu::Type Type() const override { return TypeGetNext; }
  Status UnmarshalBinary(ByteView data) override { return SearchRanges.UnmarshalBinary(data); }
  std::string String() const override { return "{" + SearchRanges.String() + "}"; }
};

}  // namespace relvane::agentx::pdu
