// Reading record fields as numbers: a signed decimal integer is an optional
// "+" or "-" followed by one or more digits, within 64 bits (the rules of
// platform::parseSignedDecimal). A failure is an error of kind
// ErrorKind::kConversion, which the registry does not log.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace relvane {

Result<std::int64_t> parseDecimal(std::string_view text);

// The low 32 bits of v as a signed integer (two's complement).
inline std::int32_t low32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace relvane
