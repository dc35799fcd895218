// Readers of the configuration formats. Each turns the whole text of one file
// into a tree whose top level is an object; malformed input gives an error
// whose message names the line. Nothing here recurses without a bound.
//
// Formats without types (properties, dotenv, ini) hold every scalar as text;
// their dotted keys ("SNMP.BaseOID = ...") address nested objects.
#pragma once

#include <string_view>

#include "platform/config/tree.h"

namespace relvane::platform::config {

Result<Tree> parseJSON(std::string_view text);
Result<Tree> parseTOML(std::string_view text);
Result<Tree> parseYAML(std::string_view text);
Result<Tree> parseINI(std::string_view text);
Result<Tree> parseProperties(std::string_view text);
Result<Tree> parseDotenv(std::string_view text);
Result<Tree> parseHCL(std::string_view text);

// The file types the loader knows, in the order it searches for them.
inline constexpr std::string_view kSupportedTypes[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini"};

bool isSupportedType(std::string_view type);

// True for the types whose scalars carry no kind of their own.
bool isUntypedType(std::string_view type);

// Checks the text (no NUL, valid UTF-8, a leading byte order mark skipped),
// runs the reader of the type and normalises the tree (lower-case keys,
// bounded depth and size). The type must be supported.
Result<Tree> parseConfig(std::string_view text, std::string_view type);

}  // namespace relvane::platform::config
