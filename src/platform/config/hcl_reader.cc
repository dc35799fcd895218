// HCL: "key = value" attributes, blocks "name { ... }" with optional labels
// ("name "label" { ... }" nests under name.label), values that are strings
// (with escapes; ${...} kept as written), numbers, true/false/null, lists
// [a, b] and objects { k = v, k: v }, heredocs <<EOF and <<-EOF (the latter
// with the common indentation removed), comments #, // and /* */.
// Repeated blocks of one name merge; a later attribute replaces an earlier.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "platform/config/readers.h"
#include "platform/config/utf8.h"

namespace relvane::platform::config {

namespace {

bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void deepMerge(Tree& into, Tree from) {
  if (!into.is_object() || !from.is_object()) {
    into = std::move(from);
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto existing = into.find(it.key());
    if (existing != into.end() && existing->is_object() && it->is_object()) {
      deepMerge(*existing, std::move(it.value()));
    } else {
      into[it.key()] = std::move(it.value());
    }
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Tree> run() {
    Tree root = Tree::object();
    if (auto ok = body(root, 0, false); !ok) return fail(std::move(ok.error()));
    return root;
  }

 private:
  template <typename... Args>
  std::unexpected<Error> error(fmt::format_string<Args...> f, Args&&... args) {
    return failf("line {}: {}", line_, fmt::format(f, std::forward<Args>(args)...));
  }

  bool eof() const { return pos_ >= s_.size(); }
  char peek(std::size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }

  // Skips blanks and comments; with newlines=true also line breaks. A line
  // comment stops before its line break so that it still ends the item.
  Status skip(bool newlines) {
    while (!eof()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n' && newlines) {
        ++pos_;
        ++line_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (!eof() && peek() != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        int start = line_;
        pos_ += 2;
        while (!eof() && !(peek() == '*' && peek(1) == '/')) {
          if (peek() == '\n') ++line_;
          ++pos_;
        }
        if (eof()) return failf("line {}: comment /* is not closed", start);
        pos_ += 2;
      } else {
        break;
      }
    }
    return {};
  }

  // The items of a file or of a block/object body, up to "}" (inBraces) or
  // the end of the text. Items are separated by line breaks or commas.
  Status body(Tree& out, int depth, bool inBraces) {
    if (depth > kMaxDepth) return error("nesting deeper than {} levels", kMaxDepth);
    while (true) {
      if (auto ok = skip(true); !ok) return ok;
      while (peek() == ',') {
        ++pos_;
        if (auto ok = skip(true); !ok) return ok;
      }
      if (eof()) {
        if (inBraces) return error("missing closing }}");
        return {};
      }
      if (peek() == '}') {
        if (!inBraces) return error("unexpected }}");
        ++pos_;
        return {};
      }
      int itemLine = line_;
      auto key = name();
      if (!key) return fail(std::move(key.error()));
      if (auto ok = skip(false); !ok) return ok;
      if (peek() == '=' || peek() == ':') {
        ++pos_;
        if (auto ok = skip(false); !ok) return ok;
        auto value = expr(depth + 1);
        if (!value) return fail(std::move(value.error()));
        out[toLower(*key)] = std::move(*value);
      } else {
        // A block: labels, then a braced body.
        std::vector<std::string> path{toLower(*key)};
        while (peek() == '"' || isIdentStart(peek())) {
          auto label = name();
          if (!label) return fail(std::move(label.error()));
          path.push_back(toLower(*label));
          if (auto ok = skip(false); !ok) return ok;
        }
        if (peek() != '{') return failf("line {}: expected = or {{ after \"{}\"", itemLine, *key);
        ++pos_;
        Tree block = Tree::object();
        if (auto ok = body(block, depth + 1, true); !ok) return ok;
        Tree* node = &out;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
          Tree& next = (*node)[path[i]];
          if (!next.is_object()) next = Tree::object();
          node = &next;
        }
        deepMerge((*node)[path.back()], std::move(block));
      }
      // The item must end here: line break, comma, closing brace or end.
      if (auto ok = skip(false); !ok) return ok;
      if (!eof() && peek() != '\n' && peek() != ',' && peek() != '}') {
        return error("unexpected text after the value of \"{}\"", *key);
      }
    }
  }

  Result<std::string> name() {
    if (peek() == '"') return quoted();
    if (!isIdentStart(peek())) return error("expected a key");
    std::size_t start = pos_;
    while (!eof() && isIdentChar(peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<std::uint32_t> hex(std::size_t n) {
    if (pos_ + n > s_.size()) return error("malformed \\u escape");
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s_[pos_ + k];
      v <<= 4;
      if (isDigit(c)) v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return error("malformed \\u escape");
    }
    pos_ += n;
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return error("\\u escape is not a character");
    return v;
  }

  Result<std::string> quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (eof() || peek() == '\n') return error("string is not closed");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (eof()) return error("string is not closed");
      char e = s_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'u':
        case 'U': {
          auto cp = hex(e == 'u' ? 4 : 8);
          if (!cp) return fail(std::move(cp.error()));
          appendUTF8(out, *cp);
          break;
        }
        default: return error("unknown escape \\{}", e);
      }
    }
  }

  Result<std::string> heredoc() {
    int start = line_;
    pos_ += 2;  // <<
    bool indented = peek() == '-';
    if (indented) ++pos_;
    std::size_t idStart = pos_;
    while (!eof() && (isIdentChar(peek()))) ++pos_;
    std::string_view marker = s_.substr(idStart, pos_ - idStart);
    if (marker.empty()) return error("heredoc needs a marker after <<");
    while (peek() == ' ' || peek() == '\t' || peek() == '\r') ++pos_;
    if (peek() != '\n') return error("heredoc marker must end its line");
    ++pos_;
    ++line_;
    std::vector<std::string_view> lines;
    while (true) {
      if (eof()) return failf("line {}: heredoc {} is not closed", start, marker);
      std::size_t end = s_.find('\n', pos_);
      if (end == std::string_view::npos) end = s_.size();
      std::string_view l = s_.substr(pos_, end - pos_);
      pos_ = end;
      std::string_view trimmed = l;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
      while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r'))
        trimmed.remove_suffix(1);
      if (trimmed == marker) break;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      lines.push_back(l);
      if (eof()) return failf("line {}: heredoc {} is not closed", start, marker);
      ++pos_;
      ++line_;
    }
    std::size_t cut = 0;
    if (indented) {
      cut = std::string_view::npos;
      for (auto l : lines) {
        std::size_t n = 0;
        while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
        if (n == l.size()) continue;  // blank lines do not count
        cut = std::min(cut, n);
      }
      if (cut == std::string_view::npos) cut = 0;
    }
    std::string out;
    for (auto l : lines) {
      out.append(l.substr(std::min(cut, l.size())));
      out.push_back('\n');
    }
    return out;
  }

  Result<Tree> number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!isDigit(peek())) return error("expected a value");
    while (isDigit(peek())) ++pos_;
    bool isFloat = false;
    if (peek() == '.' && isDigit(peek(1))) {
      isFloat = true;
      ++pos_;
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t save = pos_;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) {
        pos_ = save;
      } else {
        isFloat = true;
        while (isDigit(peek())) ++pos_;
      }
    }
    std::string_view t = s_.substr(start, pos_ - start);
    if (!isFloat) {
      std::int64_t v = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Tree(v);
    }
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d)) return error("number {} is out of range", t);
    return Tree(d);
  }

  Result<Tree> expr(int depth) {
    if (depth > kMaxDepth) return error("nesting deeper than {} levels", kMaxDepth);
    char c = peek();
    if (c == '"') {
      auto s = quoted();
      if (!s) return fail(std::move(s.error()));
      return Tree(std::move(*s));
    }
    if (c == '<' && peek(1) == '<') {
      auto s = heredoc();
      if (!s) return fail(std::move(s.error()));
      return Tree(std::move(*s));
    }
    if (c == '-' || isDigit(c)) return number();
    if (c == '[') {
      ++pos_;
      Tree list = Tree::array();
      while (true) {
        if (auto ok = skip(true); !ok) return fail(std::move(ok.error()));
        if (peek() == ']') {
          ++pos_;
          return list;
        }
        if (eof()) return error("missing closing ]");
        auto v = expr(depth + 1);
        if (!v) return v;
        list.push_back(std::move(*v));
        if (auto ok = skip(true); !ok) return fail(std::move(ok.error()));
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != ']') {
          return error("expected , or ] in list");
        }
      }
    }
    if (c == '{') {
      ++pos_;
      Tree obj = Tree::object();
      if (auto ok = body(obj, depth + 1, true); !ok) return fail(std::move(ok.error()));
      return obj;
    }
    if (isIdentStart(c)) {
      std::size_t start = pos_;
      while (!eof() && isIdentChar(peek())) ++pos_;
      std::string_view word = s_.substr(start, pos_ - start);
      if (word == "true") return Tree(true);
      if (word == "false") return Tree(false);
      if (word == "null") return Tree(nullptr);
      // The word itself is not repeated: it could be an unquoted secret.
      return error("a value must be a quoted string, a number, true, false, null, a list or an object");
    }
    if (eof() || c == '\n') return error("missing value");
    return error("unexpected character '{}'", c);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<Tree> parseHCL(std::string_view text) { return Parser(text).run(); }

}  // namespace relvane::platform::config
