// UTF-8 encoding of a code point, for the readers that decode \u escapes.
#pragma once

#include <cstdint>
#include <string>

namespace relvane::platform::config {

// Appends the UTF-8 form of `cp` (at most U+10FFFF; callers check surrogates).
void appendUTF8(std::string& out, std::uint32_t cp);

}  // namespace relvane::platform::config
