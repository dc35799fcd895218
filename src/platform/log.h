// The one process logger. Every line goes to standard error with a local
// date-time prefix "YYYY/MM/DD HH:MM:SS " in a single write, so lines from
// different threads never interleave. A line break is added only when the
// text has none of its own.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace relvane::platform {

// Writes one log line (prefix + text [+ "\n"]).
void logLine(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the text and ends the process with status 1, without clean-up.
[[noreturn]] void fatal(std::string_view text);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for the given time, e.g. "2025/09/12 13:26:45 " (local time).
std::string logPrefix(std::time_t when);

// Tests capture log output here; the sink receives the whole line, prefix and
// line break included. An empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

// Escapes control characters so an untrusted value cannot split a log line.
std::string escapeControl(std::string_view text);

}  // namespace relvane::platform
