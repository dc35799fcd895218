// The header flags byte, one bit per RFC 2741 flag.
#pragma once

#include <cstdint>
#include <string>

namespace relvane::agentx::pdu {

enum Flags : std::uint8_t {
  FlagNone = 0,
  FlagInstanceRegistration = 0x01,
  FlagNewIndex = 0x02,
  FlagAnyIndex = 0x04,
  FlagNonDefaultContext = 0x08,
  FlagNetworkByteOrder = 0x10,
};

// "(FlagNone)", or the set bits in bit order: "(FlagNewIndex | FlagAnyIndex)".
std::string String(Flags f);

}  // namespace relvane::agentx::pdu
