// The environment overrides: RELVANE_ + a key in capitals, "." as "_". The
// older TELMIR_ form is still read for existing installations (the RELVANE_
// form wins where both are set); start-up names the old ones in use once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relvane {

// Environment overrides are this + "_" + the key in capitals, "." as "_".
inline constexpr std::string_view kEnvPrefix = "RELVANE";
// The form read before it, still read after it.
inline constexpr std::string_view kLegacyEnvPrefix = "TELMIR";

// Every dotted key the configuration reads, list keys included, in the
// order of the table of keys (keys.cc).
std::vector<std::string> configKeys();

// Every variable that overrides a configuration key ("RELVANE_HTTP_LISTEN"),
// the list keys included.
std::vector<std::string> overrideVariables();

// The names in `environment` that are one of `read` with "TELMIR_" in place
// of its "RELVANE_" (exactly, as they are looked up): TELMIR_HTTP_LISTEN, but
// not TELMIR_BINARY, which stands for nothing read. Sorted, each once.
std::vector<std::string> legacyVariables(const std::vector<std::string>& environment,
                                         const std::vector<std::string>& read);

// The one start-up line about them; "" when there are none.
std::string legacyWarning(const std::vector<std::string>& legacy);

}  // namespace relvane
