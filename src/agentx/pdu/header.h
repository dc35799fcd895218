// The 20-byte header in front of every AgentX PDU (RFC 2741 section 6.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agentx/pdu/flags.h"
#include "agentx/pdu/type.h"
#include "agentx/pdu/wire.h"
#include "platform/error.h"

namespace relvane::agentx::pdu {

struct Header {
  static constexpr std::size_t kSize = 20;

  std::uint8_t Version = 1;
  pdu::Type Type = TypeResponse;
  pdu::Flags Flags = FlagNone;
  std::uint32_t SessionID = 0;
  std::uint32_t TransactionID = 0;
  std::uint32_t PacketID = 0;
  std::uint32_t PayloadLength = 0;

  // Little-endian, reserved byte 0.
  void AppendBinary(Bytes& out) const;
  // Reads the first 20 bytes; any version is accepted and the flags are kept
  // but not honoured. Fewer bytes fail with
  // "not enough bytes (%d) to unmarshal the header (20)".
  Status UnmarshalBinary(ByteView data);

  // "{1 TypeGet (FlagNone) 5 17 42 20}": the fields in declaration order.
  std::string String() const;
};

}  // namespace relvane::agentx::pdu
