// Typed getters over the loader. Each returns the value of a dotted key or an
// error with the key as written by the caller and the value's plain form:
//   "<key> key value <v> is not a boolean" / "... is not a string" /
//   "... is not a integer" (a missing value reads <nil>),
//   "key must be set" for an empty key, "config instance not set" without a
//   loader.
// Values read as text from the untyped formats (properties, dotenv, ini) and
// from the environment may be converted: "true"/"false" (any letter case)
// to booleans, decimal numbers to integers. A variable whose text does not
// convert gives an error that names it:
//   "environment variable <NAME>: <v> is not true or false (<key>)" /
//   "... is not a whole number (<key>)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/config/loader.h"

namespace relvane::platform::config {

enum class TextMode {
  kTrimmed,  // leading and trailing white space removed
  kRaw,      // taken unchanged
  kSecret,   // unchanged, and never shown in a message
};

Result<bool> getBool(const Loader* loader, std::string_view key);
Result<std::string> getString(const Loader* loader, std::string_view key, TextMode mode = TextMode::kTrimmed);
// A number with a fraction is cut toward zero.
Result<std::int64_t> getInt(const Loader* loader, std::string_view key);

// White space as the text getters trim it (ASCII and Unicode spaces).
std::string trimSpace(std::string_view s);

}  // namespace relvane::platform::config
