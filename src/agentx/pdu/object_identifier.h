// An object identifier on the wire (RFC 2741 section 5.1). Sent always
// uncompressed (prefix 0); a received prefix is kept and expanded by
// GetIdentifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agentx/marshaler/marshaler.h"
#include "agentx/value/oid.h"

namespace relvane::agentx::pdu {

class ObjectIdentifier : public marshaler::Marshaler {
 public:
  static constexpr std::size_t kMaxSubidentifiers = 128;

  std::uint8_t Prefix = 0;
  std::uint8_t Include = 0;
  std::vector<std::uint32_t> Subidentifiers;

  ObjectIdentifier() = default;
  explicit ObjectIdentifier(const OID& oid) { SetIdentifier(oid); }

  void SetIdentifier(const OID& oid) { Subidentifiers = oid.ids(); }
  void SetIdentifier(OID&& oid) { Subidentifiers = std::move(oid.ids()); }
  // 1.3.6.1.<Prefix> followed by the sub-identifiers when Prefix is not 0.
  OID GetIdentifier() const;
  // The same into out, reusing its storage.
  void GetIdentifier(OID& out) const;
  void SetInclude(bool include) { Include = include ? 1 : 0; }
  bool GetInclude() const { return Include == 1; }

  // Encoded size: 4 + 4 per sub-identifier.
  std::size_t ByteSize() const { return 4 + 4 * Subidentifiers.size(); }
  std::string String() const { return GetIdentifier().String(); }

  // Fails for more than kMaxSubidentifiers sub-identifiers.
  Status AppendBinary(Bytes& out) const override;
  // Reads one identifier from the front of data (ByteSize() bytes after).
  Status UnmarshalBinary(ByteView data);
};

}  // namespace relvane::agentx::pdu
