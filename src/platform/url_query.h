// URL query and x-www-form-urlencoded parsing with the strict rules browsers
// and common servers agree on: "+" is a blank, %XX must be valid hex, and a
// ";" separator is refused.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace relvane::platform {

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Adds every pair of `query` to `out`, in order. Parsing goes on past a bad
// pair; the first error is returned (e.g. invalid URL escape "%zz").
Status parseQuery(std::string_view query, QueryValues& out);

// Decodes one component ("+" as blank).
Result<std::string> queryUnescape(std::string_view s);

// A URL without its "user:password@" part, as every page and dump shows an
// endpoint: credentials in a URL are never published.
std::string withoutUserInfo(std::string_view url);

}  // namespace relvane::platform
