#include "agentx/pdu/response.h"

#include <fmt/format.h>

#include "agentx/pdu/timeout.h"

namespace relvane::agentx::pdu {

Status Response::AppendBinary(Bytes& out) const {
  putU32(out, static_cast<std::uint32_t>(UpTime.count() / 10'000'000));
  putU16(out, Error);
  putU16(out, Index);
  return Variables.AppendBinary(out);
}

Status Response::UnmarshalBinary(ByteView data) {
  if (data.size() < 8) return fail(shortData(data.size(), "a response", 8));
  UpTime = std::chrono::nanoseconds(static_cast<std::int64_t>(loadU32(data.data())) * 10'000'000);
  Error = static_cast<pdu::Error>(loadU16(data.data() + 4));
  Index = loadU16(data.data() + 6);
  return {};
}

std::string Response::String() const {
  return fmt::format("{{{} {} {} {}}}", DurationString(UpTime), pdu::String(Error), Index,
                     Variables.String());
}

}  // namespace relvane::agentx::pdu
