// Semantic-version precedence of "v"-prefixed version texts ("v6", "v6.4",
// "v7.2.1-rc.1+build"). Fewer than three numbers count as if the missing ones
// were 0; a pre-release is lower than its release; build metadata is ignored;
// a text that does not parse is lower than every valid version (and equal to
// every other unparsable text).
#pragma once

#include <string_view>

namespace relvane::platform {

// True when v is a valid "v"-prefixed semantic version.
bool IsValidSemver(std::string_view v);

// -1, 0 or +1 as a is lower than, equal to or greater than b.
int CompareSemver(std::string_view a, std::string_view b);

}  // namespace relvane::platform
