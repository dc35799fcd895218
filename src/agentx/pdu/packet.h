// The payload of a PDU: what the subagent sends (Open, Register, Notify,
// Response) and what the master agent may send it (Get, GetNext, GetBulk,
// the four of a SET, Close, Response).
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

// An empty payload of a type the master agent may send: Get, GetNext,
// GetBulk, TestSet, CommitSet, UndoSet, CleanupSet, Close or Response;
// nullptr for any other type.
std::unique_ptr<Packet> NewReceivedPacket(pdu::Type type);

}  // namespace relvane::agentx::pdu
