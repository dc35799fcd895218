#include "agentx/pdu/flags.h"

#include <utility>

namespace relvane::agentx::pdu {

std::string String(Flags f) {
  static constexpr std::pair<Flags, const char*> kNames[] = {
      {FlagInstanceRegistration, "FlagInstanceRegistration"},
      {FlagNewIndex, "FlagNewIndex"},
      {FlagAnyIndex, "FlagAnyIndex"},
      {FlagNonDefaultContext, "FlagNonDefaultContext"},
      {FlagNetworkByteOrder, "FlagNetworkByteOrder"},
  };
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if ((f & bit) == 0) continue;
    if (!names.empty()) names += " | ";
    names += name;
  }
  if (names.empty()) names = "FlagNone";
  return "(" + names + ")";
}

}  // namespace relvane::agentx::pdu
