#include "platform/config/readers.h"

namespace relvane::platform::config {

bool isSupportedType(std::string_view type) {
  for (auto t : kSupportedTypes) {
    if (t == type) return true;
  }
  return false;
}

bool isUntypedType(std::string_view type) {
  return type == "properties" || type == "props" || type == "prop" || type == "dotenv" || type == "env" ||
         type == "ini";
}

Result<Tree> parseConfig(std::string_view text, std::string_view type) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (auto ok = checkText(text); !ok) return fail(std::move(ok.error()));
  Result<Tree> tree;
  if (type == "json") tree = parseJSON(text);
  else if (type == "toml") tree = parseTOML(text);
  else if (type == "yaml" || type == "yml") tree = parseYAML(text);
  else if (type == "properties" || type == "props" || type == "prop") tree = parseProperties(text);
  else if (type == "hcl" || type == "tfvars") tree = parseHCL(text);
  else if (type == "dotenv" || type == "env") tree = parseDotenv(text);
  else if (type == "ini") tree = parseINI(text);
  else return failf("unsupported type {}", type);
  if (!tree) return tree;
  if (!tree->is_object()) return failf("the top level is not a set of keys");
  return normalise(std::move(*tree));
}

}  // namespace relvane::platform::config
