// The type of a varbind (RFC 2741 section 5.4).
#pragma once

#include <cstdint>
#include <string>

namespace relvane::agentx::pdu {

enum VariableType : std::uint16_t {
  VariableTypeInteger = 2,
  VariableTypeOctetString = 4,
  VariableTypeNull = 5,
  VariableTypeObjectIdentifier = 6,
  VariableTypeIPAddress = 64,
  VariableTypeCounter32 = 65,
  VariableTypeGauge32 = 66,
  VariableTypeTimeTicks = 67,
  VariableTypeOpaque = 68,
  VariableTypeCounter64 = 70,
  VariableTypeNoSuchObject = 128,
  VariableTypeNoSuchInstance = 129,
  VariableTypeEndOfMIBView = 130,
};

// "VariableTypeInteger", ...; "VariableTypeUnknown (%d)" for other codes.
std::string String(VariableType t);

}  // namespace relvane::agentx::pdu
