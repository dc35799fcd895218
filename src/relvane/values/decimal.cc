#include "relvane/values/decimal.h"

#include <fmt/format.h>

#include "platform/decimal.h"
#include "platform/log.h"

namespace relvane {

Result<std::int64_t> parseDecimal(std::string_view text) {
  auto n = platform::parseSignedDecimal(text);
  if (n) return *n;
  return std::unexpected<Error>(Error(
      fmt::format("parsing \"{}\": {}", platform::escapeControl(text), platform::reason(n.error())),
      ErrorKind::kConversion));
}

}  // namespace relvane
