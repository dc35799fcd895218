// agentx-GetBulk-PDU payload: non_repeaters, max_repetitions, then search
// ranges until the payload is used up (RFC 2741 section 6.2.7).
#pragma once

#include <cstdint>

#include "agentx/pdu/packet.h"
#include "agentx/pdu/range.h"

namespace relvane::agentx::pdu {

class GetBulk : public Packet {
 public:
  std::uint16_t NonRepeaters = 0;
  std::uint16_t MaxRepetitions = 0;
  Ranges SearchRanges;

  // Never sent by the subagent: encodes to nothing.
  Status AppendBinary(Bytes&) const override { return {}; }
  pdu::Type Type() const override { return TypeGetBulk; }
  Status UnmarshalBinary(ByteView data) override;
  std::string String() const override;
};

}  // namespace relvane::agentx::pdu
