// The page's renderer: every text and attribute value of a description comes
// out escaped, whichever slot it sits in, and the style sheet is the file in
// the tree.
#include "relvane/app/page_view.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "relvane/app/status_html.h"
#include "relvane/app/status_page_css.h"

namespace relvane::page {
namespace {

// The text holds the five characters HTML gives a meaning: both angle brackets, the ampersand and
// both quotes. kEscaped is the same text with these five replaced, so a slot that escapes only
// some of them fails.
constexpr char kHostile[] = "<x y=\"1\" z='2'>&";
constexpr char kEscaped[] = "&lt;x y=&quot;1&quot; z=&#39;2&#39;&gt;&amp;";

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(PageView, EveryTextSlotIsEscaped) {
  const std::string h = kHostile;
  // Each put fills one slot, or a few that belong together, of an otherwise empty page. The
  // lambdas hold h by reference, which works because they run before the test returns.
  struct Slot {
    const char* name;
    std::function<void(Page&)> put;
  } slots[] = {
      {"title", [&](Page& p) { p.title = h; }},
      {"banner text", [&](Page& p) { p.banner = {text(h)}; }},
      {"section id", [&](Page& p) { p.sections = {{h, "s", {}}}; }},
      {"section title", [&](Page& p) { p.sections = {{"s", h, {}}}; }},
      {"card title", [&](Page& p) { p.sections = {{"s", "s", {Cards{{Card{"c", h, {}, {}}}}}}}; }},
      {"card id", [&](Page& p) { p.sections = {{"s", "s", {Cards{{Card{h, "c", {}, {}}}}}}}; }},
      {"row label", [&](Page& p) { p.sections = {{"s", "s", {Cards{{Card{"c", "c", {}, {Row{h, {}}}}}}}}}; }},
      {"badge word and class", [&](Page& p) { p.banner = {badge(h, h)}; }},
      {"foreign", [&](Page& p) { p.banner = {foreign(h)}; }},
      {"code and its class", [&](Page& p) { p.banner = {code(h, h)}; }},
      {"var", [&](Page& p) { p.banner = {var(h)}; }},
      {"error", [&](Page& p) { p.banner = {error(h)}; }},
      {"link href, rel and label", [&](Page& p) { p.banner = {link(h, {text(h)}, h)}; }},
      {"oid pattern", [&](Page& p) { p.banner = {oidPattern(h, h, h)}; }},
      {"table class, head, row class, cell class and text",
       [&](Page& p) { p.sections = {{"s", "s", {Table{h, {{text(h)}}, {TableRow{h, {Cell{{text(h)}, h, 2}}}}}}}}; }},
      {"paragraph id and class", [&](Page& p) { p.sections = {{"s", "s", {Paragraph{{text(h)}, h, h}}}}; }},
      {"bar", [&](Page& p) { p.sections = {{"s", "s", {Bar{h, {text(h), link(h, {text(h)})}}}}}; }},
      {"heading", [&](Page& p) { p.sections = {{"s", "s", {Heading{{text(h)}}}}}; }},
      {"form fields",
       [&](Page& p) {
         // Each kind of form field sits in one form, so the fields are rendered side by side and
         // the raw-text checks below cover them together.
         Form f{h, {Form::Search{h, h, h, h}, Form::Select{h, h, {{h, h, true}}}, Form::Hidden{h, h}, Form::Submit{h}, text(h)}};
         p.sections = {{"s", "s", {f}}};
       }},
  };
  // A fresh page for each entry keeps one slot's output from standing in for another's.
  for (const auto& s : slots) {
    Page p;
    s.put(p);
    const std::string html = render(p);
    EXPECT_EQ(count(html, "<x"), 0u) << s.name << "\n" << html;
    // An unescaped single quote does not show in the search for the opening bracket, so it is
    // looked for separately.
    EXPECT_EQ(count(html, "z='2'"), 0u) << s.name;
    // At least once, because several entries put the text in more than one slot; zero would mean
    // the renderer dropped the value.
    EXPECT_GE(count(html, kEscaped), 1u) << s.name << "\n" << html;
  }
}

TEST(PageView, TheStyleSheetIsTheFileInTheTree) {
  std::ifstream in(std::string(RELVANE_SOURCE_DIR) + "/src/relvane/app/status_page.css");
  std::ostringstream css;
  css << in.rdbuf();
  // A file that cannot be opened also reads as empty, so the test stops here with that cause.
  ASSERT_FALSE(css.str().empty());
  EXPECT_EQ(std::string(kStatusPageCSS), css.str());
  const std::string html = renderStatusPage(HealthView{}, ObjectsView{}, PageQuery{}, {}, {});
  EXPECT_NE(html.find("<style>\n" + css.str() + "</style>"), std::string::npos);
  // A second closing tag would end the style element early and spill the rest of the sheet into
  // the page.
  EXPECT_EQ(count(html, "</style>"), 1u);
}

}  // namespace
}  // namespace relvane::page
