// Text into HTML. Everything a page shows that it did not write itself goes
// through here: the five characters that can end a text or an attribute are
// written as references, and control characters (other than tab, line feed
// and carriage return), which HTML does not allow, as U+FFFD. Other bytes,
// invalid UTF-8 included, pass unchanged: the page is sent as UTF-8 and a
// browser shows a bad sequence as U+FFFD too.
#pragma once

#include <string>
#include <string_view>

namespace relvane::platform {

// For element text and for attribute values in double or single quotes.
void appendEscapedHTML(std::string& out, std::string_view text);
std::string escapeHTML(std::string_view text);

// One query component percent-encoded (blank as "+"), as a form sends it;
// unreserved characters stay. The result still goes through
// appendEscapedHTML when put into an attribute.
void appendQueryEscaped(std::string& out, std::string_view text);

}  // namespace relvane::platform
