#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace relvane::platform {
namespace {

std::shared_mutex sinkMutex;
LogSink& sinkSlot() {
  static LogSink sink;
  return sink;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string logPrefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void logLine(std::string_view text) {
  std::string line = logPrefix(std::time(nullptr));
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  {
    std::shared_lock lock(sinkMutex);
    if (auto& sink = sinkSlot()) {
      sink(line);
      return;
    }
  }
  writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view text) {
  logLine(text);
  std::_Exit(1);
}

void setLogSink(LogSink sink) {
  std::unique_lock lock(sinkMutex);
  sinkSlot() = std::move(sink);
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace relvane::platform
