#include "agentx/pdu/timeout.h"

#include <fmt/format.h>

namespace relvane::agentx::pdu {

Status Timeout::AppendBinary(Bytes& out) const {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Duration).count();
  putU8(out, static_cast<std::uint8_t>(seconds));
  putU8(out, Priority);
  putU8(out, 0);
  putU8(out, 0);
  return {};
}

std::string Timeout::String() const { return fmt::format("{{{} {}}}", DurationString(Duration), Priority); }

std::string DurationString(std::chrono::nanoseconds d) {
  if (d.count() % 1'000'000'000 == 0) return fmt::format("{}s", d.count() / 1'000'000'000);
  return fmt::format("{:g}s", static_cast<double>(d.count()) / 1e9);
}

}  // namespace relvane::agentx::pdu
