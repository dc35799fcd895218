// A search range (RFC 2741 section 5.2): start and end identifiers, the
// start's include flag marking an inclusive start.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "agentx/pdu/object_identifier.h"

namespace relvane::agentx::pdu {

class Range : public marshaler::Marshaler {
 public:
  ObjectIdentifier From;
  ObjectIdentifier To;

  std::size_t ByteSize() const { return From.ByteSize() + To.ByteSize(); }
  // "[1.3.6, 1.3.7)": "[" for an inclusive start, "]" for an inclusive end.
  std::string String() const;
  Status AppendBinary(Bytes& out) const override;
  // Reads the start, then the end right after it.
  Status UnmarshalBinary(ByteView data);
};

// Search ranges one after another, as Get and GetNext carry them.
class Ranges : public std::vector<Range>, public marshaler::Marshaler {
 public:
  // A Response names a varbind by a 16-bit index: more ranges than that
  // cannot be answered, and no master agent sends them.
  static constexpr std::size_t kMaxRanges = 65535;

  Status AppendBinary(Bytes& out) const override;
  // Reads ranges until data is used up; empty data gives no ranges. Fails
  // for more than kMaxRanges.
  Status UnmarshalBinary(ByteView data);
  std::string String() const;
};

}  // namespace relvane::agentx::pdu
