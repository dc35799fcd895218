// The status page as a description: sections of cards, tables, paragraphs
// and a form, whose labels, texts and classes are data; render() is the one
// place that writes markup. Every text and attribute value goes through
// platform/html.* escaping, so nothing a description holds can become markup.
// The style sheet is status_page.css beside this file, embedded at build
// time: a colour is changed there, a label where the description is made.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relvane::page {

// One piece of inline content. A piece holds its text, its inner pieces, or
// both (the text first).
struct Span {
  enum class Kind {
    kText,     // plain text
    kForeign,  // text from Zabbix, isolated (<bdi>) so a right-to-left mark cannot turn the text around it
    kCode,     // <code>, with a class when cls is set
    kVar,      // <var>
    kSpan,     // <span class="cls">
    kLink,     // <a href="href" rel="rel">
    kBreak,    // <br>
  };
  Kind kind = Kind::kText;
  std::string text{};
  std::string cls{};
  std::string href{}, rel{};
  std::vector<Span> inner{};
};
using Inline = std::vector<Span>;

Span text(std::string t);
Span foreign(std::string t);
Span code(std::string t, std::string cls = {});
Span var(std::string t);
// A status word with its colour (a class of the style sheet); the word
// carries the meaning.
Span badge(std::string_view cls, std::string word);
Span error(std::string t);  // an error text, in the error colour
Span link(std::string href, Inline label, std::string rel = {});
Span br();
// base.F.suffix with the field number marked: the OIDs of a row in one text.
Span oidPattern(std::string base, std::string_view field, std::string suffix);

// A labelled row of a card.
struct Row {
  std::string label{};
  Inline value{};
};
struct Card {
  std::string id{}, title{};
  Inline badge{};  // after the title
  std::vector<Row> rows{};
};
struct Cards {
  std::vector<Card> cards{};
};

struct Cell {
  Inline content{};
  std::string cls{};
  int colspan = 0;
};
struct TableRow {
  std::string cls{};
  std::vector<Cell> cells{};
};
struct Table {
  std::string cls{};
  std::vector<Inline> head{};  // the column heads
  std::vector<TableRow> rows{};
};

struct Paragraph {
  Inline content{};
  std::string id{}, cls{};
};
// A line of links and words (a pager).
struct Bar {
  std::string cls{};
  std::vector<Span> items{};  // a text item is shown in a <span>
};
struct Heading {
  Inline content{};
};

// A GET form of this page.
struct Form {
  struct Search {
    std::string label{}, name{}, value{}, placeholder{};
  };
  struct Option {
    std::string value{}, label{};
    bool selected = false;
  };
  struct Select {
    std::string label{}, name{};
    std::vector<Option> options{};
  };
  struct Hidden {
    std::string name{}, value{};
  };
  struct Submit {
    std::string label{};
  };
  using Field = std::variant<Search, Select, Hidden, Submit, Span>;
  std::string role{};
  std::vector<Field> fields{};
};

using Block = std::variant<Cards, Table, Paragraph, Bar, Heading, Form>;
struct Section {
  std::string id{}, title{};
  std::vector<Block> blocks{};
};

struct Page {
  std::string title{};
  std::string style{};   // the style sheet's text
  Inline banner{};       // under the title in the header
  std::vector<Section> sections{};
};

std::string render(const Page& page);

}  // namespace relvane::page
