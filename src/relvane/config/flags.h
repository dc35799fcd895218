// The command line: one option, -c (config file path), in the usual forms
// -c path, -c=path, --c path, --c=path; -h / -help print the usage,
// -version / --version the version.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace relvane {

struct Flags {
  std::string configPath = "relvane.json";
};

enum class FlagsOutcome { kRun, kHelp, kVersion, kError };

struct FlagsResult {
  FlagsOutcome outcome = FlagsOutcome::kRun;
  Flags flags;
  std::string message;  // the parser's message on kError
};

// Parses argv[1..]; arguments after the options are ignored.
FlagsResult parseFlags(const std::vector<std::string>& args);

// The usage text, with the invocation name (argv[0] unchanged) and the
// build time as a UTC date.
std::string usageText(const std::string& program);

// "<program> version <VERSION>" and a newline.
std::string versionText(const std::string& program);

// Seconds since 1970 as "YYYY-MM-DD HH:MM:SS UTC"; other text unchanged.
std::string buildDate(const std::string& seconds);

}  // namespace relvane
