// The printed form of a PDU's list (search ranges, varbinds): each element's
// String(), separated by blanks, in brackets.
#pragma once

#include <string>

namespace relvane::agentx::pdu {

template <typename List>
std::string ListString(const List& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += " ";
    first = false;
    out += item.String();
  }
  out += "]";
  return out;
}

}  // namespace relvane::agentx::pdu
