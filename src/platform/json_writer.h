// A small compact JSON writer. Strings are escaped the way browsers can embed
// safely: the standard escapes, "<" ">" "&" as \u003c \u003e \u0026, U+2028
// and U+2029 as \u2028 \u2029, and every invalid UTF-8 byte as \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relvane::platform {

// Appends s as a quoted, escaped JSON string.
void appendJSONString(std::string& out, std::string_view s);

// Builds one compact document. The caller is responsible for the shape
// (members in the wanted order); the writer places commas and colons.
class JSONWriter {
 public:
  JSONWriter& beginObject();
  JSONWriter& endObject();
  JSONWriter& beginArray();
  JSONWriter& endArray();
  JSONWriter& key(std::string_view k);
  JSONWriter& string(std::string_view v);
  JSONWriter& integer(std::int64_t v);
  JSONWriter& boolean(bool v);
  JSONWriter& null();
  // Appends pre-encoded JSON as one value.
  JSONWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void beforeValue();
  std::string out_;
  bool needComma_ = false;
};

}  // namespace relvane::platform
