// An object identifier: a list of unsigned 32-bit sub-identifiers. Its text
// form is decimal without leading zeros, joined by "."; the null OID is "".
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace relvane::agentx {

class OID {
 public:
  OID() = default;
  OID(std::initializer_list<std::uint32_t> ids) : ids_(ids) {}
  explicit OID(std::vector<std::uint32_t> ids) : ids_(std::move(ids)) {}

  const std::vector<std::uint32_t>& ids() const { return ids_; }
  std::vector<std::uint32_t>& ids() { return ids_; }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::uint32_t operator[](std::size_t i) const { return ids_[i]; }

  std::string String() const;

  // Lexicographic order of sub-identifiers (a prefix sorts first).
  friend auto operator<=>(const OID&, const OID&) = default;
  friend bool operator==(const OID&, const OID&) = default;

 private:
  std::vector<std::uint32_t> ids_;
};

// Parses dotted decimal text; every part must be digits only, 0..4294967295.
// Error: "could not subidentifier [%s] to uint32: <reason>".
Result<OID> ParseOID(std::string_view text);

// ParseOID for texts the program guarantees; a failure ends the process.
OID MustParseOID(std::string_view text);

}  // namespace relvane::agentx
