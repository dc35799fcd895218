// An octet string on the wire (RFC 2741 section 5.3): length, octets, and
// zero padding to a multiple of 4 that the length does not count.
#pragma once

#include <cstddef>
#include <string>

#include "agentx/marshaler/marshaler.h"

namespace relvane::agentx::pdu {

class OctetString : public marshaler::Marshaler {
 public:
  std::string Text;

  OctetString() = default;
  explicit OctetString(std::string text) : Text(std::move(text)) {}

  std::size_t ByteSize() const { return 4 + ((Text.size() + 3) & ~std::size_t{3}); }
  Status AppendBinary(Bytes& out) const override;
  // Reads one string from the front of data; the padding need not be present.
  Status UnmarshalBinary(ByteView data);
};

}  // namespace relvane::agentx::pdu
