#include "support/mib_reader.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace relvane::testing {
namespace {

// Words of the module without comments and quoted texts; braces, brackets
// and commas are words of their own.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      flush();
      i = text.find('"', i + 1);
      if (i == std::string::npos) break;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      flush();
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '{' || c == '}' || c == '(' || c == ')' || c == ',') {
      flush();
      out.emplace_back(1, c);
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

// The names between the braces that open at w[i].
std::vector<std::string> braced(const std::vector<std::string>& w, std::size_t i, bool firstOfEach) {
  std::vector<std::string> out;
  bool take = true;
  int depth = 0;
  for (; i < w.size(); ++i) {
    if (w[i] == "{" || w[i] == "(") {
      ++depth;
      continue;
    }
    if (w[i] == "}" || w[i] == ")") {
      if (--depth == 0) break;
      continue;
    }
    if (depth != 1) continue;
    if (w[i] == ",") {
      take = true;
    } else if (take) {
      out.push_back(w[i]);
      take = !firstOfEach;
    }
  }
  return out;
}

}  // namespace

Mib readMib(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto w = words(text.str());
  Mib mib;
  auto find = [&](std::size_t from, const std::string& word) {
    while (from < w.size() && w[from] != word) ++from;
    return from;
  };
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    const std::string& name = w[i - 1];
    if (w[i] == "OBJECT-TYPE" && name != ",") {
      std::size_t s = find(i, "SYNTAX"), d = find(s, "::=");
      if (d + 4 >= w.size()) continue;
      mib.objects[name] = MibObject{w[s + 1], w[d + 2], std::stoi(w[d + 3])};
    } else if (w[i] == "::=" && w[i + 1] == "TEXTUAL-CONVENTION") {
      mib.conventions[name] = w[find(i, "SYNTAX") + 1];
    } else if (w[i] == "::=" && w[i + 1] == "SEQUENCE" && w[i + 2] == "{") {
      mib.sequences[name] = braced(w, i + 2, true);
    } else if ((w[i] == "NOTIFICATION-TYPE" || w[i] == "OBJECT-GROUP") && w[i + 1] == "OBJECTS") {
      mib.lists[name] = braced(w, i + 2, false);
    }
  }
  return mib;
}

std::map<int, std::string> Mib::under(const std::string& parent) const {
  std::map<int, std::string> out;
  for (const auto& [name, o] : objects)
    if (o.parent == parent) out[o.arc] = name;
  return out;
}

}  // namespace relvane::testing
