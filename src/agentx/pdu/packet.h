// The payload of a PDU: Open, Register, Get, GetNext, Notify or Response.
#pragma once

#include <memory>
#include <string>

#include "agentx/marshaler/marshaler.h"
#include "agentx/pdu/type.h"

namespace relvane::agentx::pdu {

class Packet : public marshaler::Marshaler {
 public:
  // The payload's PDU type code.
  virtual pdu::Type Type() const = 0;
  // Decodes the payload bytes announced by the header; never reads past them.
  virtual Status UnmarshalBinary(ByteView data) = 0;
  // The fields in declaration order, "{...}", for log lines.
  virtual std::string String() const = 0;
};

// An empty payload of the given received type: Get, GetNext or Response;
// nullptr for any other type.
std::unique_ptr<Packet> NewReceivedPacket(pdu::Type type);

}  // namespace relvane::agentx::pdu
