/*
 * Turns a page description into one HTML string. The small builder functions make Span values,
 * which nest through their inner lists. Writer then walks the description, each handler appending
 * to the same output string, with std::visit picking the handler for each block or form field.
 * render() writes the fixed frame and hands the sections to a Writer in the order given, so the
 * order of the description is the order on the page.
 */
#include "relvane/app/page_view.h"

#include "platform/html.h"

namespace relvane::page {

Span text(std::string t) { return Span{.kind = Span::Kind::kText, .text = std::move(t)}; }
Span foreign(std::string t) { return Span{.kind = Span::Kind::kForeign, .text = std::move(t)}; }
Span code(std::string t, std::string cls) {
  return Span{.kind = Span::Kind::kCode, .text = std::move(t), .cls = std::move(cls)};
}
Span var(std::string t) { return Span{.kind = Span::Kind::kVar, .text = std::move(t)}; }
// The class joins the common one: "ok" gives the class text "badge ok", so a style rule can
// address all badges or one kind.
Span badge(std::string_view cls, std::string word) {
  return Span{.kind = Span::Kind::kSpan, .text = std::move(word), .cls = "badge " + std::string(cls)};
}
Span error(std::string t) { return Span{.kind = Span::Kind::kSpan, .text = std::move(t), .cls = "err"}; }
// The label becomes inner pieces and text stays empty, so a link can carry an isolated foreign
// text as its label.
Span link(std::string href, Inline label, std::string rel) {
  return Span{.kind = Span::Kind::kLink, .href = std::move(href), .rel = std::move(rel), .inner = std::move(label)};
}
Span br() { return Span{.kind = Span::Kind::kBreak}; }
Span oidPattern(std::string base, std::string_view field, std::string suffix) {
  // The outer code piece has no text of its own; the three inner pieces supply it. Base "1.3.6",
  // field "F" and suffix "7" read as 1.3.6.F.7, with the F alone in the var element.
  Span s = code({}, "oid");
  s.inner = {text(std::move(base) + "."), var(std::string(field)), text("." + std::move(suffix))};
  return s;
}

namespace {

// Both the output buffer and the visitor for Block and Form::Field. A new alternative in either
// variant needs an operator() here, or std::visit does not compile.
class Writer {
 public:
  std::string out;

  // Appends without escaping. Apart from the style sheet it receives literals and fixed tag names;
  // a value from the description belongs in text() or attr().
  void raw(std::string_view m) { out += m; }
  void text(std::string_view t) { platform::appendEscapedHTML(out, t); }
  // ` name="value"`, or nothing for an empty value.
  void attr(std::string_view name, std::string_view value, bool always = false) {
    // An empty value drops the whole attribute unless the caller passes always, for attributes
    // whose absence means something else than emptiness.
    if (value.empty() && !always) return;
    out += ' ';
    out += name;
    out += "=\"";
    text(value);
    out += '"';
  }

  void spans(const Inline& pieces) {
    // Recursive: span() comes back here for inner pieces, so the depth of calls follows the
    // nesting of the description.
    for (const auto& s : pieces) span(s);
  }

  void span(const Span& s) {
    switch (s.kind) {
      case Span::Kind::kText: text(s.text); break;
      case Span::Kind::kForeign: element("bdi", s); break;
      case Span::Kind::kCode: element("code", s); break;
      case Span::Kind::kVar: element("var", s); break;
      case Span::Kind::kSpan: element("span", s); break;
      case Span::Kind::kLink:
        raw("<a");
        attr("href", s.href, true);
        attr("rel", s.rel);
        raw(">");
        text(s.text);
        spans(s.inner);
        raw("</a>");
        break;
      case Span::Kind::kBreak: raw("<br>"); break;
    }
  }

  void element(std::string_view tag, const Span& s) {
    raw("<");
    raw(tag);
    attr("class", s.cls);
    raw(">");
    text(s.text);
    spans(s.inner);
    raw("</");
    raw(tag);
    raw(">");
  }

  void operator()(const Cards& c) {
    raw("<div class=\"cards\">\n");
    for (const auto& card : c.cards) {
      raw("<div class=\"card\"");
      attr("id", card.id);
      raw("><h3>");
      text(card.title);
      if (!card.badge.empty()) {
        raw(" ");
        spans(card.badge);
      }
      raw("</h3><table>\n");
      for (const auto& r : card.rows) {
        raw("<tr><th scope=\"row\">");
        text(r.label);
        raw("</th><td>");
        spans(r.value);
        raw("</td></tr>\n");
      }
      raw("</table></div>\n");
    }
    raw("</div>");
  }

  void operator()(const Table& t) {
    raw("<table");
    attr("class", t.cls);
    raw("><thead><tr>");
    for (const auto& h : t.head) {
      raw("<th>");
      spans(h);
      raw("</th>");
    }
    raw("</tr></thead>\n<tbody>\n");
    for (const auto& r : t.rows) {
      raw("<tr");
      attr("class", r.cls);
      raw(">");
      for (const auto& c : r.cells) {
        raw("<td");
        attr("class", c.cls);
        // Zero means no attribute, and the cell then covers one column as HTML has it by default.
        if (c.colspan > 0) attr("colspan", std::to_string(c.colspan));
        raw(">");
        spans(c.content);
        raw("</td>");
      }
      raw("</tr>\n");
    }
    raw("</tbody></table>\n");
  }

  void operator()(const Paragraph& p) {
    raw("<p");
    attr("id", p.id);
    attr("class", p.cls);
    raw(">");
    spans(p.content);
    raw("</p>\n");
  }

  void operator()(const Bar& b) {
    raw("<div");
    attr("class", b.cls);
    raw(">");
    for (const auto& item : b.items) {
      if (item.kind == Span::Kind::kText) element("span", item);
      else span(item);
    }
    raw("</div>\n");
  }

  void operator()(const Heading& h) {
    raw("<h3>");
    spans(h.content);
    raw("</h3>\n");
  }

  void operator()(const Form& f) {
    // An empty action submits to the page's own address, and a GET form replaces the query there.
    // A parameter that must outlive a submit therefore has to be a field of the form.
    raw("<form method=\"get\" action=\"\"");
    attr("role", f.role);
    raw(">");
    for (const auto& field : f.fields) std::visit(*this, field);
    raw("</form>\n");
  }

  void operator()(const Form::Search& s) {
    raw("<label>");
    text(s.label);
    raw(" <input type=\"search\"");
    attr("name", s.name, true);
    attr("value", s.value, true);
    attr("placeholder", s.placeholder);
    raw("></label>");
  }

  void operator()(const Form::Select& s) {
    raw("<label>");
    text(s.label);
    raw(" <select");
    attr("name", s.name, true);
    raw(">");
    for (const auto& o : s.options) {
      raw("<option");
      // Written even when empty: an option without a value attribute submits its label, so a
      // choice labelled "all" with value "" would send "all".
      attr("value", o.value, true);
      if (o.selected) raw(" selected");
      raw(">");
      text(o.label);
      raw("</option>");
    }
    raw("</select></label>");
  }

  void operator()(const Form::Hidden& h) {
    raw("<input type=\"hidden\"");
    attr("name", h.name, true);
    attr("value", h.value, true);
    raw(">");
  }

  void operator()(const Form::Submit& s) {
    raw("<button type=\"submit\">");
    text(s.label);
    raw("</button>");
  }

  // Lets a form hold inline pieces, such as a space or a link, between its controls.
  void operator()(const Span& s) { span(s); }
};

}  // namespace

std::string render(const Page& page) {
  Writer w;
  w.out.reserve(64 * 1024);
  w.raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta name=\"referrer\" content=\"no-referrer\"><title>");
  w.text(page.title);
  w.raw("</title>\n<style>\n");
  // The style sheet is ours, not a text from outside; "</" is all it may not hold.
  w.raw(page.style);
  w.raw("</style>\n</head><body><header><h1>");
  w.text(page.title);
  w.raw("</h1><p>");
  w.spans(page.banner);
  w.raw("</p></header><main>\n");
  for (const auto& s : page.sections) {
    w.raw("<section");
    w.attr("id", s.id);
    w.raw("><h2>");
    w.text(s.title);
    w.raw("</h2>\n");
    // The writer is passed as an lvalue, so the blocks append to the same string as the frame
    // around them.
    for (const auto& b : s.blocks) std::visit(w, b);
    w.raw("</section>\n");
  }
  w.raw("</main></body></html>\n");
  // out is a member, not a local variable, so a plain return would copy the whole page; the move
  // hands its buffer over.
  return std::move(w.out);
}

}  // namespace relvane::page
