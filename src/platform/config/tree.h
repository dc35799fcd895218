// The common tree every configuration format is read into, and the helpers
// the readers share. Keys are stored in lower case, so lookups match without
// regard to letter case at every level (members of objects in lists too).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace relvane::platform::config {

using Tree = nlohmann::json;

// Deepest nesting any reader accepts; keeps every walk over a tree bounded.
inline constexpr int kMaxDepth = 64;
// Most values one file may expand to (guards against YAML alias bombs).
inline constexpr std::size_t kMaxValues = 1'000'000;

std::string toLower(std::string_view s);

// Rejects text no configuration file holds: NUL bytes and invalid UTF-8.
// A leading UTF-8 byte order mark is skipped by the caller, not here.
Status checkText(std::string_view text);

// Splits a dotted key into its parts; fails on an empty part.
Result<std::vector<std::string>> splitDotted(std::string_view key);

// Sets root[p0][p1]... = value, creating objects on the way. A scalar in the
// way is replaced by an object: the later line wins, as for repeated keys.
void setPath(Tree& root, const std::vector<std::string>& path, Tree value);

// Lower-cases every object key and checks the depth and size limits; the
// result is what the loader stores. Two keys of one object that differ only
// in letter case are ambiguous and refused. (The readers of our own formats
// lower-case as they go, so there a later line simply wins.)
Result<Tree> normalise(Tree tree);

}  // namespace relvane::platform::config
