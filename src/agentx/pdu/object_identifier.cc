#include "agentx/pdu/object_identifier.h"

namespace relvane::agentx::pdu {

OID ObjectIdentifier::GetIdentifier() const {
  if (Prefix == 0) return OID(Subidentifiers);
  std::vector<std::uint32_t> ids;
  ids.reserve(5 + Subidentifiers.size());
  ids.insert(ids.end(), {1, 3, 6, 1, Prefix});
  ids.insert(ids.end(), Subidentifiers.begin(), Subidentifiers.end());
  return OID(std::move(ids));
}

void ObjectIdentifier::GetIdentifier(OID& out) const {
  auto& ids = out.ids();
  ids.clear();
  if (Prefix != 0) ids.insert(ids.end(), {1, 3, 6, 1, Prefix});
  ids.insert(ids.end(), Subidentifiers.begin(), Subidentifiers.end());
}

Status ObjectIdentifier::AppendBinary(Bytes& out) const {
  // The count is one byte on the wire; a longer OID would desynchronise the
  // master's parser, and SNMP allows at most 128 sub-identifiers anyway.
  if (Subidentifiers.size() > kMaxSubidentifiers) {
    return failf("object identifier with {} sub-identifiers is longer than {}", Subidentifiers.size(),
                 kMaxSubidentifiers);
  }
  putU8(out, static_cast<std::uint8_t>(Subidentifiers.size()));
  putU8(out, 0);
  putU8(out, Include);
  putU8(out, 0);
  for (std::uint32_t id : Subidentifiers) putU32(out, id);
  return {};
}

Status ObjectIdentifier::UnmarshalBinary(ByteView data) {
  if (data.size() < 4) return fail(shortData(data.size(), "an object identifier", 4));
  std::size_t n = data[0];
  std::size_t need = 4 + 4 * n;
  if (data.size() < need) return fail(shortData(data.size(), "an object identifier", need));
  // With its prefix expanded, an identifier must fit what we encode (and
  // SNMP carries): answers echo requested names back to the master.
  const std::size_t total = n + (data[1] != 0 ? 5 : 0);
  if (total > kMaxSubidentifiers)
    return failf("object identifier with {} sub-identifiers is longer than {}", total, kMaxSubidentifiers);
  Prefix = data[1];
  Include = data[2];
  Subidentifiers.resize(n);
  for (std::size_t i = 0; i < n; ++i) Subidentifiers[i] = loadU32(data.data() + 4 + 4 * i);
  return {};
}

}  // namespace relvane::agentx::pdu
