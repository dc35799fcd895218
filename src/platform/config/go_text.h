// Text forms the configuration messages use: the plain form of a value (the
// way Go's %v prints it) and Go's double-quoted form (%q).
#pragma once

#include <string>
#include <string_view>

#include "platform/config/tree.h"

namespace relvane::platform::config {

// <nil> for null, true/false, integers in decimal, floats in their shortest
// form (exponent form when the exponent is below -4 or from 6 on, as Go's %v
// does), text unquoted, objects as map[k:v ...] in key order, lists as
// [a b ...].
std::string plainText(const Tree& value);

// Go's %q: double-quoted, with \" \\ \n \t ... and \x.. for bytes that are
// not printable or not valid UTF-8.
std::string goQuote(std::string_view s);

// Go's %v of a float64.
std::string goFloat(double v);

}  // namespace relvane::platform::config
