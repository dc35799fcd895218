#include "relvane/values/decimal.h"

#include <fmt/format.h>

#include <limits>

#include "platform/log.h"

namespace relvane {

Result<std::int64_t> parseDecimal(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected<Error>(Error(
        fmt::format("parsing \"{}\": {}", platform::escapeControl(text), reason), ErrorKind::kConversion));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // Accumulate as a magnitude so that the most negative value fits.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (overflow) continue;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  if (negative) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

}  // namespace relvane
