#include "platform/config/tree.h"

#include <fmt/format.h>

namespace relvane::platform::config {

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status checkText(std::string_view s) {
  int line = 1;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c == '\n') ++line;
    if (c == 0) return failf("line {}: NUL byte: not a text file", line);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) return failf("line {}: invalid UTF-8: not a text file", line);
    i += n;
  }
  return {};
}

Result<std::vector<std::string>> splitDotted(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    std::string_view part = key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return failf("empty part in key \"{}\"", key);
    parts.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

void setPath(Tree& root, const std::vector<std::string>& path, Tree value) {
  Tree* node = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (!node->is_object()) *node = Tree::object();
    node = &(*node)[path[i]];
  }
  if (!node->is_object()) *node = Tree::object();
  (*node)[path.back()] = std::move(value);
}

namespace {

// Rebuilds one level; the caller walks the levels with an explicit stack so
// that neither depth nor size can exhaust the native stack.
struct Frame {
  Tree* node;
  int depth;
};

}  // namespace

Result<Tree> normalise(Tree tree) {
  std::vector<Frame> stack{{&tree, 0}};
  std::size_t values = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (++values > kMaxValues) return failf("more than {} values", kMaxValues);
    if (f.node->is_object()) {
      if (f.depth >= kMaxDepth) return failf("nesting deeper than {} levels", kMaxDepth);
      bool lower = true;
      for (auto it = f.node->begin(); it != f.node->end(); ++it) {
        if (toLower(it.key()) != it.key()) {
          lower = false;
          break;
        }
      }
      if (!lower) {
        Tree out = Tree::object();
        for (auto it = f.node->begin(); it != f.node->end(); ++it) {
          std::string key = toLower(it.key());
          if (out.contains(key)) {
            return failf("key \"{}\" is given twice in different letter case", it.key());
          }
          out[key] = std::move(it.value());
        }
        *f.node = std::move(out);
      }
      for (auto it = f.node->begin(); it != f.node->end(); ++it) {
        if (it->is_structured()) stack.push_back({&*it, f.depth + 1});
        else ++values;
      }
    } else if (f.node->is_array()) {
      if (f.depth >= kMaxDepth) return failf("nesting deeper than {} levels", kMaxDepth);
      for (auto& v : *f.node) {
        if (v.is_structured()) stack.push_back({&v, f.depth + 1});
        else ++values;
      }
    }
    if (values > kMaxValues) return failf("more than {} values", kMaxValues);
  }
  return tree;
}

}  // namespace relvane::platform::config
