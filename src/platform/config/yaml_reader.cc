#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/config/readers.h"

namespace relvane::platform::config {

namespace {

bool isOneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

// A plain (unquoted) scalar resolved the way the YAML 1.2 core schema does:
// null, true/false, integers (decimal, 0x, 0o) and floats; the rest is text.
Tree resolvePlain(const std::string& s) {
  if (isOneOf(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (isOneOf(s, {"true", "True", "TRUE"})) return true;
  if (isOneOf(s, {"false", "False", "FALSE"})) return false;
  if (isOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
  if (isOneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (isOneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();

  std::string_view v = s;
  bool neg = false;
  std::string_view body = v;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto allOf = [](std::string_view t, auto pred) {
    if (t.empty()) return false;
    for (char c : t) {
      if (!pred(c)) return false;
    }
    return true;
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  int base = 0;
  std::string_view digits;
  if (allOf(body, isDigit)) {
    base = 10;
    digits = body;
  } else if ((body.starts_with("0x") || body.starts_with("0X")) && allOf(body.substr(2), isHex)) {
    base = 16;
    digits = body.substr(2);
  } else if ((body.starts_with("0o") || body.starts_with("0O")) && allOf(body.substr(2), isOct)) {
    base = 8;
    digits = body.substr(2);
  }
  if (base != 0) {
    std::uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
      if (!neg && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      if (!neg) return u;
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return static_cast<std::int64_t>(0 - u);
      }
    }
    // Too large for 64 bits: read as a float below (decimal only).
    if (base != 10) return s;
  }
  // Float: [-+]? ( .digits | digits[.digits*] ) ([eE][-+]?digits)?
  {
    std::size_t i = 0;
    std::size_t intDigits = 0, fracDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++intDigits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && isDigit(body[i])) ++i, ++fracDigits;
    }
    bool ok = intDigits + fracDigits > 0;
    if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t expDigits = 0;
      while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
      ok = expDigits > 0;
    }
    if (ok && i == body.size()) {
      double d = 0;
      auto r = std::from_chars(body.data(), body.data() + body.size(), d);
      if (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) return neg ? -d : d;
    }
  }
  return s;
}

class Converter {
 public:
  Result<Tree> convert(const YAML::Node& node, int depth) {
    if (++values_ > kMaxValues) return failf("more than {} values (aliases expanding?)", kMaxValues);
    if (depth > kMaxDepth) return failf("line {}: nesting deeper than {} levels", node.Mark().line + 1, kMaxDepth);
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        // "!" marks a quoted scalar; only plain ones are resolved.
        if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str" || node.Tag() == "!!str") return Tree(node.Scalar());
        return resolvePlain(node.Scalar());
      case YAML::NodeType::Sequence: {
        Tree out = Tree::array();
        for (const auto& item : node) {
          auto c = convert(item, depth + 1);
          if (!c) return c;
          out.push_back(std::move(*c));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        Tree out = Tree::object();
        Tree merged = Tree::object();
        for (const auto& kv : node) {
          if (!kv.first.IsScalar()) {
            return failf("line {}: a key must be a plain value, not a list or a map", kv.first.Mark().line + 1);
          }
          auto c = convert(kv.second, depth + 1);
          if (!c) return c;
          const std::string& key = kv.first.Scalar();
          if (key == "<<" && kv.first.Tag() != "!") {
            // Merge key: the members of the aliased map(s) fill in what the
            // map itself does not set.
            if (c->is_object()) {
              mergeMissing(merged, *c);
            } else if (c->is_array()) {
              for (const auto& m : *c) {
                if (!m.is_object()) return failf("line {}: \"<<\" merges maps only", kv.first.Mark().line + 1);
                mergeMissing(merged, m);
              }
            } else {
              return failf("line {}: \"<<\" merges maps only", kv.first.Mark().line + 1);
            }
            continue;
          }
          out[key] = std::move(*c);
        }
        mergeMissing(out, merged);
        return out;
      }
    }
    return nullptr;
  }

 private:
  static void mergeMissing(Tree& into, const Tree& from) {
    for (auto it = from.begin(); it != from.end(); ++it) {
      if (!into.contains(it.key())) into[it.key()] = it.value();
    }
  }
  std::size_t values_ = 0;
};

}  // namespace

Result<Tree> parseYAML(std::string_view text) {
  try {
    // yaml-cpp guards its own recursion depth (DeepRecursion).
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull() || !root.IsDefined()) return Tree::object();
    if (!root.IsMap()) return failf("line {}: the top level is not a map of keys", root.Mark().line + 1);
    Converter c;
    return c.convert(root, 0);
  } catch (const YAML::DeepRecursion&) {
    // This library's own message for it reads "bad file".
    return failf("nesting deeper than {} levels", kMaxDepth);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail(Error(e.msg));
    return failf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

}  // namespace relvane::platform::config
