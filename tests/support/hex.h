// Hex text <-> bytes for byte-exact protocol tests ("0F 7F 00 00").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relvane::testing {

// Blanks are ignored; anything else must be pairs of hex digits.
std::vector<std::uint8_t> Hex(std::string_view text);
// "0f 7f 00 00": lower case, one blank between bytes.
std::string ToHex(const std::vector<std::uint8_t>& bytes);

}  // namespace relvane::testing
