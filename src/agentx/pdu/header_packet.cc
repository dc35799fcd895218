#include "agentx/pdu/header_packet.h"

#include <fmt/format.h>

namespace relvane::agentx::pdu {

Status HeaderPacket::AppendBinary(Bytes& out) {
  if (!Packet) return failf("PDU without payload");
  std::size_t start = out.size();
  out.resize(start + pdu::Header::kSize);
  if (auto st = Packet->AppendBinary(out); !st) {
    out.resize(start);
    return st;
  }
  std::size_t length = out.size() - start - pdu::Header::kSize;
  if (length > 0xFFFFFFFFu) {
    out.resize(start);
    return failf("payload of {} bytes is too long", length);
  }
  Header.Version = 1;
  Header.Type = Packet->Type();
  Header.PayloadLength = static_cast<std::uint32_t>(length);
  Bytes head;
  head.reserve(pdu::Header::kSize);
  Header.AppendBinary(head);
  std::copy(head.begin(), head.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  return {};
}

Result<Bytes> HeaderPacket::MarshalBinary() {
  Bytes out;
  out.reserve(128);
  if (auto st = AppendBinary(out); !st) return fail(std::move(st.error()));
  return out;
}

std::string String(const Header& header, const Packet* packet) {
  return fmt::format("[HEAD {} BODY {}]", header.String(), packet ? packet->String() : "<nil>");
}

std::string HeaderPacket::String() const { return pdu::String(Header, Packet.get()); }

}  // namespace relvane::agentx::pdu
