#include "relvane/config/flags.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/decimal.h"
#include "relvane/config/version.h"

namespace relvane {

std::string buildDate(const std::string& seconds) {
  auto n = platform::parseSignedDecimal(seconds);
  if (!n) return seconds;
  std::time_t t = static_cast<std::time_t>(*n);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return seconds;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return seconds;
  return buf;
}

std::string usageText(const std::string& program) {
  return fmt::format(
      "{} version {}\nBuilt {}\nUsage:\n  -c string\n    \tConfig file (default \"relvane.json\")\n"
      "  -version\n    \tPrint the version and exit\n",
      program, VERSION, buildDate(BUILD_TIME));
}

std::string versionText(const std::string& program) { return fmt::format("{} version {}\n", program, VERSION); }

FlagsResult parseFlags(const std::vector<std::string>& args) {
  FlagsResult r;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    std::size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = FlagsOutcome::kError;
      r.message = fmt::format("bad flag syntax: {}", a);
      return r;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      r.outcome = FlagsOutcome::kHelp;
      return r;
    }
    if (name == "version") {
      r.outcome = FlagsOutcome::kVersion;
      return r;
    }
    if (name != "c") {
      r.outcome = FlagsOutcome::kError;
      r.message = fmt::format("flag provided but not defined: -{}", name);
      return r;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        r.outcome = FlagsOutcome::kError;
        r.message = fmt::format("flag needs an argument: -{}", name);
        return r;
      }
      value = args[++i];
    }
    r.flags.configPath = *value;
  }
  return r;
}

}  // namespace relvane
