// Environment variables a user may set by mistake: the daemon's overrides
// are TELMIR_ + key, but a user who knows the program as relvane tries
// RELVANE_ + key, which nothing reads. Start-up names those once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relvane {

// Environment overrides are this + "_" + the key in capitals, "." as "_".
inline constexpr std::string_view kEnvPrefix = "TELMIR";

// Every dotted key the configuration reads, list keys included
// (configuration.cc, beside the defaults).
std::vector<std::string> configKeys();

// Every variable that overrides a configuration key ("TELMIR_HTTP_LISTEN"),
// the list keys included.
std::vector<std::string> overrideVariables();

// The names in `environment` that are one of `read` with "RELVANE_" in place
// of its "TELMIR_" (letter case aside): RELVANE_HTTP_LISTEN, but not
// RELVANE_BINARY, which stands for no key. Sorted, each once.
std::vector<std::string> misprefixedVariables(const std::vector<std::string>& environment,
                                              const std::vector<std::string>& read);

// The one start-up line about them; "" when there are none.
std::string misprefixWarning(const std::vector<std::string>& misprefixed);

}  // namespace relvane
