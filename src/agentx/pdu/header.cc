#include "agentx/pdu/header.h"

#include <fmt/format.h>

namespace relvane::agentx::pdu {

void Header::AppendBinary(Bytes& out) const {
  putU8(out, Version);
  putU8(out, Type);
  putU8(out, Flags);
  putU8(out, 0);
  putU32(out, SessionID);
  putU32(out, TransactionID);
  putU32(out, PacketID);
  putU32(out, PayloadLength);
}

Status Header::UnmarshalBinary(ByteView data) {
  if (data.size() < kSize) return fail(shortData(data.size(), "the header", kSize));
  const std::uint8_t* p = data.data();
  Version = p[0];
  Type = static_cast<pdu::Type>(p[1]);
  Flags = static_cast<pdu::Flags>(p[2]);
  SessionID = loadU32(p + 4);
  TransactionID = loadU32(p + 8);
  PacketID = loadU32(p + 12);
  PayloadLength = loadU32(p + 16);
  return {};
}

std::string Header::String() const {
  return fmt::format("{{{} {} {} {} {} {} {}}}", Version, pdu::String(Type), pdu::String(Flags),
                     SessionID, TransactionID, PacketID, PayloadLength);
}

}  // namespace relvane::agentx::pdu
