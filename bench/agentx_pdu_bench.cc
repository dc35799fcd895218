// Cost of the AgentX wire layer per PDU: what every SNMP request through the
// master agent pays on top of the value lookup.
#include <benchmark/benchmark.h>

#include "agentx/pdu/get_next.h"
#include "agentx/pdu/header_packet.h"
#include "agentx/pdu/response.h"
#include "agentx/session.h"
#include "platform/log.h"

namespace {

using namespace relvane::agentx;

const OID kBase = MustParseOID("1.3.6.1.4.1.99999.1.1");

OID child(std::uint32_t field, std::uint32_t index) {
  OID oid = kBase;
  oid.ids().push_back(field);
  oid.ids().push_back(index);
  return oid;
}

// A Response as the session sends it for a 10-object request: integers and
// texts, like the OID registry returns.
pdu::HeaderPacket response10() {
  auto response = std::make_shared<pdu::Response>();
  for (std::uint32_t i = 0; i < 10; ++i) {
    if (i % 2) {
      response->Variables.Add(child(2, i), pdu::VariableTypeOctetString, std::string("Zabbix agent is unreachable"));
    } else {
      response->Variables.Add(child(1, i), pdu::VariableTypeInteger, static_cast<std::int32_t>(i * 1000));
    }
  }
  pdu::HeaderPacket hp;
  hp.Header.SessionID = 5;
  hp.Header.TransactionID = 17;
  hp.Header.PacketID = 42;
  hp.Packet = response;
  return hp;
}

// A GetNext with three ranges in snmpd's form: prefix-compressed starts,
// ends at the end of the registration.
pdu::Bytes getNext3() {
  pdu::Ranges ranges;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    pdu::Range& r = ranges.emplace_back();
    r.From.Prefix = 4;
    r.From.Subidentifiers = {1, 99999, 1, 1, i, 7};
    r.To.Prefix = 4;
    r.To.Subidentifiers = {1, 99999, 1, 2};
  }
  pdu::Bytes payload;
  (void)ranges.AppendBinary(payload);
  pdu::Header h;
  h.Type = pdu::TypeGetNext;
  h.SessionID = 5;
  h.PayloadLength = static_cast<std::uint32_t>(payload.size());
  pdu::Bytes out;
  h.AppendBinary(out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void BM_EncodeResponse10(benchmark::State& state) {
  pdu::HeaderPacket hp = response10();
  pdu::Bytes buffer;
  for (auto _ : state) {
    buffer.clear();
    if (!hp.AppendBinary(buffer)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_EncodeResponse10);

// What the receiver does with a Response: header and fixed part.
void BM_DecodeResponse10(benchmark::State& state) {
  pdu::HeaderPacket hp = response10();
  pdu::Bytes bytes = *hp.MarshalBinary();
  pdu::ByteView view(bytes);
  for (auto _ : state) {
    pdu::Header h;
    (void)h.UnmarshalBinary(view);
    auto packet = pdu::NewReceivedPacket(h.Type);
    if (!packet->UnmarshalBinary(view.subspan(pdu::Header::kSize, h.PayloadLength))) state.SkipWithError("decode");
    benchmark::DoNotOptimize(packet.get());
  }
}
BENCHMARK(BM_DecodeResponse10);

// The same Response with its ten varbinds decoded as well.
void BM_DecodeResponse10WithVarbinds(benchmark::State& state) {
  pdu::HeaderPacket hp = response10();
  pdu::Bytes bytes = *hp.MarshalBinary();
  pdu::ByteView view(bytes);
  for (auto _ : state) {
    pdu::Header h;
    (void)h.UnmarshalBinary(view);
    pdu::Variables vars;
    if (!vars.UnmarshalBinary(view.subspan(pdu::Header::kSize + 8))) state.SkipWithError("decode");
    benchmark::DoNotOptimize(vars.data());
  }
}
BENCHMARK(BM_DecodeResponse10WithVarbinds);

// The subagent never sends a GetNext; this is the master's side of the wire.
void BM_EncodeGetNext3(benchmark::State& state) {
  pdu::Ranges ranges;
  pdu::ByteView source(getNext3());
  pdu::Bytes bytes(source.begin(), source.end());
  (void)ranges.UnmarshalBinary(pdu::ByteView(bytes).subspan(pdu::Header::kSize));
  pdu::Header h;
  (void)h.UnmarshalBinary(bytes);
  pdu::Bytes buffer;
  for (auto _ : state) {
    buffer.clear();
    h.AppendBinary(buffer);
    (void)ranges.AppendBinary(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_EncodeGetNext3);

void BM_DecodeGetNext3(benchmark::State& state) {
  pdu::Bytes bytes = getNext3();
  pdu::ByteView view(bytes);
  for (auto _ : state) {
    pdu::Header h;
    (void)h.UnmarshalBinary(view);
    auto packet = pdu::NewReceivedPacket(h.Type);
    if (!packet->UnmarshalBinary(view.subspan(pdu::Header::kSize, h.PayloadLength))) state.SkipWithError("decode");
    benchmark::DoNotOptimize(packet.get());
  }
}
BENCHMARK(BM_DecodeGetNext3);

// Decode, answer through a trivial handler, encode: the whole wire-side
// path of one walk step with three ranges.
class Echo : public Handler {
 public:
  relvane::Status Get(const OID&, const pdu::Header&, Answer&) override { return {}; }
  relvane::Status GetNext(const OID& from, bool, const OID&, const pdu::Header&, Answer& answer) override {
    answer.Name = from;
    answer.Name.ids().back() += 1;
    answer.Type = pdu::VariableTypeInteger;
    answer.Value = std::int32_t{1};
    return {};
  }
};

void BM_HandleGetNext3(benchmark::State& state) {
  Session session(nullptr, std::chrono::seconds(15));
  session.SetHandler(std::make_shared<Echo>());
  pdu::Bytes bytes = getNext3();
  pdu::ByteView view(bytes);
  pdu::Bytes buffer;
  for (auto _ : state) {
    pdu::HeaderPacket hp;
    (void)hp.Header.UnmarshalBinary(view);
    hp.Packet = pdu::NewReceivedPacket(hp.Header.Type);
    (void)hp.Packet->UnmarshalBinary(view.subspan(pdu::Header::kSize, hp.Header.PayloadLength));
    pdu::HeaderPacket answer = session.handle(hp);
    buffer.clear();
    (void)answer.AppendBinary(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_HandleGetNext3);

// The same step as the client serves it: the decode target is reused and
// the answer is encoded straight into the write buffer.
void BM_ServeGetNext3(benchmark::State& state) {
  Session session(nullptr, std::chrono::seconds(15));
  session.SetHandler(std::make_shared<Echo>());
  pdu::Bytes bytes = getNext3();
  pdu::ByteView view(bytes);
  pdu::Bytes buffer;
  pdu::Header header;
  auto packet = pdu::NewReceivedPacket(pdu::TypeGetNext);
  for (auto _ : state) {
    (void)header.UnmarshalBinary(view);
    (void)packet->UnmarshalBinary(view.subspan(pdu::Header::kSize, header.PayloadLength));
    buffer.clear();
    (void)session.answerInto(header, packet.get(), buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_ServeGetNext3);

}  // namespace

BENCHMARK_MAIN();
