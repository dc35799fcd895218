#include "platform/json_writer.h"

#include <gtest/gtest.h>

namespace relvane::platform {
namespace {

TEST(JSONString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFF" "byte", "\"bad\\ufffdbyte\""},
      {"trunc\xE2\x82", "\"trunc\\ufffd\\ufffd\""},
      {"overlong\xC0\xAF", "\"overlong\\ufffd\\ufffd\""},
      {"surrogate\xED\xA0\x80", "\"surrogate\\ufffd\\ufffd\\ufffd\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONWriter, CompactDocument) {
  JSONWriter w;
  w.beginObject()
      .key("a").integer(-5)
      .key("b").beginArray().string("x").boolean(true).null().endArray()
      .key("c").beginObject().endObject()
      .key("d").raw("[1,2]")
      .endObject();
  EXPECT_EQ(w.str(), R"({"a":-5,"b":["x",true,null],"c":{},"d":[1,2]})");
}

}  // namespace
}  // namespace relvane::platform
