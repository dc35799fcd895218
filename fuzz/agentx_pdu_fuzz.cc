// Feeds arbitrary bytes to the AgentX decoders the way the receiver does (a
// stream of header + payload), then through the session's answer path and
// the encoders, and to the varbind decoder directly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agentx/pdu/header_packet.h"
#include "agentx/pdu/object_identifier.h"
#include "agentx/pdu/octet_string.h"
#include "agentx/pdu/variable.h"
#include "agentx/session.h"
#include "platform/log.h"

namespace {

using namespace relvane::agentx;

// Answers every request with the OID it was asked about.
class EchoHandler : public Handler {
 public:
  relvane::Status Get(const OID& requested, const pdu::Header&, Answer& answer) override {
    answer.Name = requested;
    answer.Type = pdu::VariableTypeInteger;
    answer.Value = std::int32_t{1};
    return {};
  }
  relvane::Status GetNext(const OID& from, bool, const OID&, const pdu::Header&, Answer& answer) override {
    if (from.size() % 2) return {};
    answer.Name = from;
    answer.Type = pdu::VariableTypeOctetString;
    answer.Value = std::string("x");
    return {};
  }
};

Session& session() {
  static Session* s = [] {
    relvane::platform::setLogSink([](std::string_view) {});
    auto* created = new Session(nullptr, std::chrono::seconds(1));
    created->SetHandler(std::make_shared<EchoHandler>());
    return created;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pdu::ByteView input(data, size);

  // The receiver's view: consecutive PDUs.
  pdu::ByteView stream = input;
  while (stream.size() >= pdu::Header::kSize) {
    pdu::HeaderPacket hp;
    if (!hp.Header.UnmarshalBinary(stream)) break;
    stream = stream.subspan(pdu::Header::kSize);
    if (hp.Header.PayloadLength > stream.size()) break;
    pdu::ByteView payload = stream.first(hp.Header.PayloadLength);
    stream = stream.subspan(hp.Header.PayloadLength);
    auto packet = pdu::NewReceivedPacket(hp.Header.Type);
    if (!packet || !packet->UnmarshalBinary(payload)) continue;
    hp.Packet = std::move(packet);
    (void)hp.String();
    pdu::HeaderPacket answer = session().handle(hp);
    if (!answer.Packet) continue;  // a request that gets no answer
    auto bytes = answer.MarshalBinary();
    if (!bytes) {  // every answer the session builds must encode
      std::fprintf(stderr, "answer does not encode: %s\n%s\n", bytes.error().text().c_str(), answer.String().c_str());
      __builtin_trap();
    }
  }

  // The pieces on their own.
  pdu::Variables vars;
  if (vars.UnmarshalBinary(input)) {
    pdu::Bytes out;
    (void)vars.AppendBinary(out);
    (void)vars.String();
  }
  pdu::ObjectIdentifier oid;
  if (oid.UnmarshalBinary(input)) (void)oid.String();
  pdu::OctetString text;
  (void)text.UnmarshalBinary(input);
  pdu::Header header;
  (void)header.UnmarshalBinary(input);
  return 0;
}
