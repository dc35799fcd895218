#include "platform/html.h"

#include <gtest/gtest.h>

namespace relvane::platform {
namespace {

TEST(EscapeHTML, HostileTexts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "High CPU load on web01", "High CPU load on web01"},
      {"script", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"double quote ends an attribute", "\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"single quote ends an attribute", "' autofocus onfocus='x", "&#39; autofocus onfocus=&#39;x"},
      {"ampersand and a reference", "R&D &amp; &#60;", "R&amp;D &amp;amp; &amp;#60;"},
      {"comment and CDATA", "<!-- --><![CDATA[x]]>", "&lt;!-- --&gt;&lt;![CDATA[x]]&gt;"},
      {"right-to-left override passes", "\xE2\x80\xAEtxt.exe", "\xE2\x80\xAEtxt.exe"},
      {"Hebrew passes", "\xD7\xA9\xD7\xA8\xD7\xAA", "\xD7\xA9\xD7\xA8\xD7\xAA"},
      {"tab and line breaks pass", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"controls become U+FFFD", std::string("a\x01" "b\x7f" "c\0d", 7), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d"},
      {"invalid UTF-8 left to the browser", "\xff\xfe<", "\xff\xfe&lt;"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeHTML(c.in), c.want) << c.name;
    std::string appended = "x";
    appendEscapedHTML(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want) << c.name;
  }
}

TEST(EscapeHTML, LongTextKeepsEveryCharacter) {
  std::string in(100000, '<');
  std::string out = escapeHTML(in);
  EXPECT_EQ(out.size(), 4 * in.size());
  EXPECT_EQ(out.find('<'), std::string::npos);
}

TEST(QueryEscape, FormEncoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"web01", "web01"},
      {"a b", "a+b"},
      {"::problem::", "%3A%3Aproblem%3A%3A"},
      {"1.3.6-_~", "1.3.6-_~"},
      {"&q=x#y", "%26q%3Dx%23y"},
      {"\"<'>", "%22%3C%27%3E"},
      {"\xD7\xA9", "%D7%A9"},
      {"+%", "%2B%25"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQueryEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace relvane::platform
