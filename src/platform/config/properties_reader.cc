// Java-style properties: "key = value", "key: value" or "key value" lines,
// comments starting with # or !, a backslash at the end of a line continues
// it, and escapes (\t \n \r \f \uXXXX, any other \c is c) in keys and values.
#include <fmt/format.h>

#include "platform/config/readers.h"
#include "platform/config/utf8.h"

namespace relvane::platform::config {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

Result<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return failf("malformed \\uXXXX escape");
  std::uint32_t v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return failf("malformed \\uXXXX escape");
  }
  return v;
}

// Decodes the escapes of one logical line part.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      if (s[i] != '\\') out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        auto hi = hex4(s, i + 1);
        if (!hi) return fail(std::move(hi.error()));
        i += 4;
        std::uint32_t cp = *hi;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A surrogate pair spells a character beyond U+FFFF.
          if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
            auto lo = hex4(s, i + 3);
            if (!lo) return fail(std::move(lo.error()));
            if (*lo < 0xDC00 || *lo > 0xDFFF) return failf("unpaired surrogate in \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            i += 6;
          } else {
            return failf("unpaired surrogate in \\u escape");
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return failf("unpaired surrogate in \\u escape");
        }
        appendUTF8(out, cp);
        break;
      }
      default: out.push_back(c);
    }
  }
  return out;
}

// True when the line ends in an odd number of backslashes.
bool continues(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

Result<Tree> parseProperties(std::string_view text) {
  Tree root = Tree::object();
  std::size_t pos = 0;
  int lineNo = 0;
  auto nextLine = [&](std::string_view& out) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    out = text.substr(pos, end - pos);
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    pos = end + 1;
    ++lineNo;
    return true;
  };
  std::string_view natural;
  while (nextLine(natural)) {
    int startLine = lineNo;
    while (!natural.empty() && isBlank(natural.front())) natural.remove_prefix(1);
    if (natural.empty() || natural.front() == '#' || natural.front() == '!') continue;
    std::string logical(natural);
    while (continues(logical)) {
      logical.pop_back();
      std::string_view more;
      if (!nextLine(more)) break;
      while (!more.empty() && isBlank(more.front())) more.remove_prefix(1);
      logical.append(more);
    }
    // The key ends at the first unescaped separator or blank.
    std::size_t i = 0;
    while (i < logical.size()) {
      char c = logical[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '=' || c == ':' || isBlank(c)) break;
      ++i;
    }
    i = std::min(i, logical.size());
    std::string_view rawKey = std::string_view(logical).substr(0, i);
    while (i < logical.size() && isBlank(logical[i])) ++i;
    if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) ++i;
    while (i < logical.size() && isBlank(logical[i])) ++i;
    std::string_view rawValue = std::string_view(logical).substr(i);

    auto key = unescape(rawKey);
    if (!key) return failf("line {}: {}", startLine, key.error().message());
    auto value = unescape(rawValue);
    if (!value) return failf("line {}: {}", startLine, value.error().message());
    auto path = splitDotted(toLower(*key));
    if (!path) return failf("line {}: {}", startLine, path.error().message());
    setPath(root, *path, Tree(std::move(*value)));
  }
  return root;
}

}  // namespace relvane::platform::config
