#include "agentx/pdu/octet_string.h"

namespace relvane::agentx::pdu {

Status OctetString::AppendBinary(Bytes& out) const {
  if (Text.size() > 0xFFFFFFFFu) return failf("octet string of {} bytes is too long", Text.size());
  putU32(out, static_cast<std::uint32_t>(Text.size()));
  out.insert(out.end(), Text.begin(), Text.end());
  out.resize(out.size() + ((4 - Text.size() % 4) % 4), 0);
  return {};
}

Status OctetString::UnmarshalBinary(ByteView data) {
  if (data.size() < 4) return fail(shortData(data.size(), "an octet string", 4));
  std::uint64_t len = loadU32(data.data());
  if (data.size() - 4 < len) return fail(shortData(data.size(), "an octet string", 4 + len));
  Text.assign(reinterpret_cast<const char*>(data.data() + 4), static_cast<std::size_t>(len));
  return {};
}

}  // namespace relvane::agentx::pdu
