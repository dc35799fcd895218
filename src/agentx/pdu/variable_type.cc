#include "agentx/pdu/variable_type.h"

#include <fmt/format.h>

namespace relvane::agentx::pdu {

std::string String(VariableType t) {
  switch (t) {
    case VariableTypeInteger: return "VariableTypeInteger";
    case VariableTypeOctetString: return "VariableTypeOctetString";
    case VariableTypeNull: return "VariableTypeNull";
    case VariableTypeObjectIdentifier: return "VariableTypeObjectIdentifier";
    case VariableTypeIPAddress: return "VariableTypeIPAddress";
    case VariableTypeCounter32: return "VariableTypeCounter32";
    case VariableTypeGauge32: return "VariableTypeGauge32";
    case VariableTypeTimeTicks: return "VariableTypeTimeTicks";
    case VariableTypeOpaque: return "VariableTypeOpaque";
    case VariableTypeCounter64: return "VariableTypeCounter64";
    case VariableTypeNoSuchObject: return "VariableTypeNoSuchObject";
    case VariableTypeNoSuchInstance: return "VariableTypeNoSuchInstance";
    case VariableTypeEndOfMIBView: return "VariableTypeEndOfMIBView";
  }
  return fmt::format("VariableTypeUnknown ({})", static_cast<unsigned>(t));
}

}  // namespace relvane::agentx::pdu
