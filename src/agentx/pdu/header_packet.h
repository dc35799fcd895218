// A whole PDU: header and payload.
#pragma once

#include <memory>
#include <string>

#include "agentx/pdu/header.h"
#include "agentx/pdu/packet.h"

namespace relvane::agentx::pdu {

struct HeaderPacket {
  pdu::Header Header;
  std::shared_ptr<pdu::Packet> Packet;

  // Sets the header's Version (1), Type (the payload's) and PayloadLength,
  // then appends header and payload. A payload failure fails the PDU.
  Status AppendBinary(Bytes& out);
  Result<Bytes> MarshalBinary();

  // "[HEAD {...} BODY {...}]".
  std::string String() const;
};

// The same text for a header and a payload held apart ("<nil>" for none).
std::string String(const Header& header, const Packet* packet);

}  // namespace relvane::agentx::pdu
