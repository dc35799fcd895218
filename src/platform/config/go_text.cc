#include "platform/config/go_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace relvane::platform::config {

std::string goFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

namespace {

void appendPlain(std::string& out, const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::null:
    case Tree::value_t::discarded:
      out += "<nil>";
      break;
    case Tree::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Tree::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Tree::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Tree::value_t::number_float:
      out += goFloat(v.get<double>());
      break;
    case Tree::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Tree::value_t::binary:
      out += "[]";
      break;
    case Tree::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(' ');
        first = false;
        out += it.key();
        out.push_back(':');
        appendPlain(out, it.value());
      }
      out.push_back(']');
      break;
    }
    case Tree::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        appendPlain(out, e);
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace

std::string plainText(const Tree& value) {
  std::string out;
  appendPlain(out, value);
  return out;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Multi-byte: copy a valid sequence, escape a stray byte.
    std::size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
    if (!ok) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace relvane::platform::config
