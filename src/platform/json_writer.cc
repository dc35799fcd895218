#include "platform/json_writer.h"

#include <fmt/format.h>

namespace relvane::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void JSONWriter::beforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

JSONWriter& JSONWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}
JSONWriter& JSONWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}
JSONWriter& JSONWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}
JSONWriter& JSONWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}
JSONWriter& JSONWriter::key(std::string_view k) {
  beforeValue();
  appendJSONString(out_, k);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}
JSONWriter& JSONWriter::string(std::string_view v) {
  beforeValue();
  appendJSONString(out_, v);
  return *this;
}
JSONWriter& JSONWriter::integer(std::int64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}
JSONWriter& JSONWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
JSONWriter& JSONWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}
JSONWriter& JSONWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace relvane::platform
