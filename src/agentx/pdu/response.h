// agentx-Response-PDU payload: sysUpTime, error, index, varbinds.
#pragma once

#include <chrono>
#include <cstdint>

#include "agentx/pdu/error.h"
#include "agentx/pdu/packet.h"
#include "agentx/pdu/variable.h"

namespace relvane::agentx::pdu {

class Response : public Packet {
 public:
  std::chrono::nanoseconds UpTime{0};
  pdu::Error Error = ErrorNone;
  std::uint16_t Index = 0;
  pdu::Variables Variables;

  Status AppendBinary(Bytes& out) const override;
  pdu::Type Type() const override { return TypeResponse; }
  // Reads the 8 fixed bytes; a varbind list after them is left undecoded.
  Status UnmarshalBinary(ByteView data) override;
  std::string String() const override;
};

}  // namespace relvane::agentx::pdu
