#include <fmt/format.h>
#include <ini.h>

#include "platform/config/readers.h"

namespace relvane::platform::config {

namespace {

// The library reads lines into a fixed buffer of this size and would split a
// longer line silently; such lines are refused instead.
constexpr std::size_t kMaxLine = 199;

struct State {
  Tree root = Tree::object();
  std::string error;
};

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

int onValue(void* user, const char* section, const char* name, const char* value) {
  auto* st = static_cast<State*>(user);
  std::vector<std::string> path;
  if (*section) {
    auto parts = splitDotted(toLower(trim(section)));
    if (!parts) {
      st->error = fmt::format("section [{}]: {}", section, parts.error().message());
      return 0;
    }
    path = std::move(*parts);
  }
  auto parts = splitDotted(toLower(name));
  if (!parts) {
    st->error = parts.error().message();
    return 0;
  }
  path.insert(path.end(), parts->begin(), parts->end());
  setPath(st->root, path, Tree(std::string(unquote(value))));
  return 1;
}

}  // namespace

Result<Tree> parseINI(std::string_view text) {
  // Leading blanks are dropped line by line: indentation carries no meaning
  // here, and the library would otherwise take an indented "key = value" as
  // the continuation of the value above it.
  std::string prepared;
  prepared.reserve(text.size() + 1);
  int line = 1;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.size() > kMaxLine) return failf("line {}: line longer than {} bytes", line, kMaxLine);
    // Keys and section names are checked here, where the line is known.
    if (l.starts_with('[')) {
      if (auto close = l.find(']'); close != std::string_view::npos) {
        std::string_view section = trim(l.substr(1, close - 1));
        if (auto ok = splitDotted(section); !ok) return failf("line {}: section [{}]: {}", line, section, ok.error().message());
      }
    } else if (!l.empty() && l.front() != ';' && l.front() != '#') {
      if (auto sep = l.find_first_of("=:"); sep != std::string_view::npos) {
        if (auto ok = splitDotted(trim(l.substr(0, sep))); !ok) return failf("line {}: {}", line, ok.error().message());
      }
    }
    prepared.append(l);
    prepared.push_back('\n');
    ++line;
    pos = end + 1;
  }
  State st;
  int bad = ini_parse_string(prepared.c_str(), onValue, &st);
  if (bad > 0) {
    if (!st.error.empty()) return failf("line {}: {}", bad, st.error);
    return failf("line {}: expected [section] or key = value", bad);
  }
  if (bad < 0) return failf("out of memory reading INI");
  return std::move(st.root);
}

}  // namespace relvane::platform::config
