// Small text helpers shared by the HTTP-side readers.
#pragma once

#include <string_view>

namespace relvane::platform {

// s without the spaces and tabs around it (HTTP's optional white space).
inline std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace relvane::platform
