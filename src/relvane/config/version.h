// Build identity, fixed when the program is built.
#pragma once

namespace relvane {

// "1.9"
extern const char* const VERSION;
// Seconds since 1970-01-01 UTC at build time, as decimal text.
extern const char* const BUILD_TIME;

}  // namespace relvane
