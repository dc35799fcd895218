// The 4-byte timeout field leading Open and Register: whole seconds modulo
// 256, the priority, then two zero bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agentx/marshaler/marshaler.h"

namespace relvane::agentx::pdu {

class Timeout : public marshaler::Marshaler {
 public:
  std::chrono::nanoseconds Duration{0};
  std::uint8_t Priority = 0;

  Timeout() = default;
  Timeout(std::chrono::nanoseconds duration, std::uint8_t priority)
      : Duration(duration), Priority(priority) {}

  Status AppendBinary(Bytes& out) const override;
  // "{15s 0}": the span and the priority.
  std::string String() const;
};

// Go-like text of a time span ("15s", "1.5s", "0s") for printed PDUs.
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace relvane::agentx::pdu
