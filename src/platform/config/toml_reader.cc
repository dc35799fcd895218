#include <fmt/format.h>

#include <toml++/toml.h>

#include "platform/config/readers.h"

namespace relvane::platform::config {

namespace {

// toml++ bounds nesting itself; the conversion walks with a counted depth.
Result<Tree> convert(const toml::node& node, int depth) {
  if (depth > kMaxDepth) return failf("nesting deeper than {} levels", kMaxDepth);
  if (auto* t = node.as_table()) {
    Tree out = Tree::object();
    for (const auto& [k, v] : *t) {
      auto c = convert(v, depth + 1);
      if (!c) return c;
      out[std::string(k.str())] = std::move(*c);
    }
    return out;
  }
  if (auto* a = node.as_array()) {
    Tree out = Tree::array();
    for (const auto& v : *a) {
      auto c = convert(v, depth + 1);
      if (!c) return c;
      out.push_back(std::move(*c));
    }
    return out;
  }
  if (auto* s = node.as_string()) return Tree(s->get());
  if (auto* i = node.as_integer()) return Tree(i->get());
  if (auto* f = node.as_floating_point()) return Tree(f->get());
  if (auto* b = node.as_boolean()) return Tree(b->get());
  // Dates and times are kept as their TOML text.
  std::string text;
  if (auto* d = node.as_date()) text = fmt::format("{:04}-{:02}-{:02}", d->get().year, d->get().month, d->get().day);
  else if (auto* tm = node.as_time()) text = fmt::format("{:02}:{:02}:{:02}", tm->get().hour, tm->get().minute, tm->get().second);
  else if (auto* dt = node.as_date_time()) {
    const auto& v = dt->get();
    text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", v.date.year, v.date.month, v.date.day, v.time.hour,
                       v.time.minute, v.time.second);
  }
  return Tree(std::move(text));
}

}  // namespace

Result<Tree> parseTOML(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return convert(table, 0);
  } catch (const toml::parse_error& e) {
    return failf("line {}, column {}: {}", e.source().begin.line, e.source().begin.column, e.description());
  }
}

}  // namespace relvane::platform::config
