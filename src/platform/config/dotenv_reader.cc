// dotenv files: KEY=value lines, optional "export " before the key, comments
// starting with #, values bare (a " #" starts a comment), in single quotes
// (taken literally) or in double quotes (with \n \r \t \" \\ \$ escapes);
// quoted values may span lines.
#include <fmt/format.h>

#include "platform/config/readers.h"

namespace relvane::platform::config {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Tree> run() {
    Tree root = Tree::object();
    while (pos_ < s_.size()) {
      skipBlanks();
      if (atLineEnd()) {
        endLine();
        continue;
      }
      if (s_[pos_] == '#') {
        skipRestOfLine();
        continue;
      }
      int keyLine = line_;
      if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && isBlank(s_[pos_ + 6])) {
        pos_ += 6;
        skipBlanks();
      }
      std::size_t start = pos_;
      while (pos_ < s_.size() && isKeyChar(s_[pos_])) ++pos_;
      std::string key(s_.substr(start, pos_ - start));
      skipBlanks();
      if (key.empty() || pos_ >= s_.size() || s_[pos_] != '=') {
        return failf("line {}: expected KEY=value", keyLine);
      }
      ++pos_;
      skipBlanks();
      auto value = readValue();
      if (!value) return fail(std::move(value.error()));
      auto path = splitDotted(toLower(key));
      if (!path) return failf("line {}: {}", keyLine, path.error().message());
      setPath(root, *path, Tree(std::move(*value)));
    }
    return root;
  }

 private:
  bool atLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r'; }
  void skipBlanks() {
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
  }
  void endLine() {
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
    ++line_;
  }
  void skipRestOfLine() {
    while (!atLineEnd()) ++pos_;
    endLine();
  }

  Result<std::string> readValue() {
    int startLine = line_;
    std::string out;
    if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
      char quote = s_[pos_++];
      bool closed = false;
      while (pos_ < s_.size()) {
        char c = s_[pos_++];
        if (c == '\n') ++line_;
        if (c == quote) {
          closed = true;
          break;
        }
        if (c == '\\' && quote == '"' && pos_ < s_.size()) {
          char e = s_[pos_++];
          switch (e) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '"': case '\\': case '$': case '\'': out.push_back(e); break;
            default:
              out.push_back('\\');
              out.push_back(e);
              if (e == '\n') ++line_;
          }
          continue;
        }
        out.push_back(c);
      }
      if (!closed) return failf("line {}: quoted value is not closed", startLine);
      skipBlanks();
      if (!atLineEnd() && s_[pos_] != '#') return failf("line {}: unexpected text after the closing quote", line_);
      skipRestOfLine();
      return out;
    }
    std::size_t start = pos_;
    while (!atLineEnd()) {
      if (s_[pos_] == '#' && pos_ > start && isBlank(s_[pos_ - 1])) break;
      ++pos_;
    }
    std::string_view v = s_.substr(start, pos_ - start);
    while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
    skipRestOfLine();
    return std::string(v);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<Tree> parseDotenv(std::string_view text) { return Parser(text).run(); }

}  // namespace relvane::platform::config
