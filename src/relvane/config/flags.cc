#include "relvane/config/flags.h"

#include <fmt/format.h>

#include "relvane/config/version.h"

namespace relvane {

std::string usageText(const std::string& program) {
  return fmt::format(
      "{} version {}\nBuilt {}\nUsage:\n  -c string\n    \tConfig file (default \"relvane.json\")\n",
      program, VERSION, BUILD_TIME);
}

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
