// The value handlers' debug log: on only when RELVANE_DEBUG_HANDLERS (or the
// older TELMIR_DEBUG_HANDLERS when it is unset) is exactly "1". When off,
// nothing is formatted.
#pragma once

#include <fmt/format.h>

#include "platform/log.h"

namespace relvane {

namespace detail {
extern bool debugHandlers;
}

inline constexpr const char* kDebugHandlersVariable = "RELVANE_DEBUG_HANDLERS";
inline constexpr const char* kLegacyDebugHandlersVariable = "TELMIR_DEBUG_HANDLERS";

// Reads the switch once, at process initialisation.
void initDebugSwitch();
inline bool debugEnabled() { return detail::debugHandlers; }
// For tests.
void setDebugEnabled(bool on);

template <typename... Args>
void dprintf(fmt::format_string<Args...> format, Args&&... args) {
  if (!detail::debugHandlers) return;
  platform::logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace relvane
