// The four PDUs of an SNMP SET (RFC 2741 section 6.2.8 to 6.2.11): TestSet
// carries the varbinds to be written; CommitSet, UndoSet and CleanupSet
// carry nothing but the header.
#pragma once

#include "agentx/pdu/packet.h"
#include "agentx/pdu/variable.h"

namespace relvane::agentx::pdu {

class TestSet : public Packet {
 public:
  pdu::Variables Variables;

  // Never sent by the subagent: encodes to nothing.
  Status AppendBinary(Bytes&) const override { return {}; }
  pdu::Type Type() const override { return TypeTestSet; }
  Status UnmarshalBinary(ByteView data) override { return Variables.UnmarshalBinary(data); }
  std::string String() const override { return "{" + Variables.String() + "}"; }
};

// CommitSet, UndoSet or CleanupSet, by the type it was read as.
class SetPhase : public Packet {
 public:
  explicit SetPhase(pdu::Type type) : type_(type) {}

  Status AppendBinary(Bytes&) const override { return {}; }
  pdu::Type Type() const override { return type_; }
  // No payload is defined; whatever comes is ignored.
  Status UnmarshalBinary(ByteView) override { return {}; }
  std::string String() const override { return "{}"; }

 private:
  pdu::Type type_;
};

}  // namespace relvane::agentx::pdu
