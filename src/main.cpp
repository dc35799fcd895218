#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "relvane/configuration.h"
#include "relvane/debug.h"
#include "relvane/flags.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  relvane::initDebugSwitch();

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = relvane::parseFlags(args);
  std::string program = args.empty() ? "relvane" : args[0];
  switch (parsed.outcome) {
    case relvane::FlagsOutcome::kHelp:
      std::cerr << relvane::usageText(program) << std::flush;
      return 0;
    case relvane::FlagsOutcome::kError:
      std::cerr << parsed.message << "\n" << relvane::usageText(program) << std::flush;
      return 2;
    case relvane::FlagsOutcome::kRun:
      break;
  }

  auto conf = relvane::loadConf(parsed.flags.configPath);
  if (!conf) relvane::platform::fatal(relvane::platform::escapeControl(conf.error().text()));
  relvane::platform::logf("Configuration {} loaded; the daemon has nothing more to do yet",
                          relvane::platform::escapeControl(conf->ConfigFile));
  return 0;
}
