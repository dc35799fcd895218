// How long each start-up step that waits on a peer may take at most, from
// the time limits it runs under. main.cpp hands each to systemd as the step
// begins (EXTEND_TIMEOUT_USEC), so that a start with long time limits (a
// ZabbixAPI.Timeout of 60 s for large tables) is not killed by the unit's
// start timeout and restarted for ever, while a start that hangs still ends.
#pragma once

#include "relvane/config/configuration.h"

namespace relvane {

struct StartupBounds {
  Duration connectZabbix{};  // apiinfo.version, then user.login
  Duration openAgentX{};     // per subtree: connect, Open, Register
  Duration firstBuild{};     // host groups, tagged triggers, problems
};

// For the work between the calls, and a loaded machine.
inline constexpr Duration kStartupMargin = std::chrono::seconds(30);

StartupBounds startupBounds(const Configuration& conf);

}  // namespace relvane
