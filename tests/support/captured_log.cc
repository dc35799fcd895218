#include "support/captured_log.h"

#include "platform/log.h"

namespace relvane::testing {

CapturedLog::CapturedLog() {
  platform::setLogSink([this](std::string_view line) {
    // Drop the "YYYY/MM/DD HH:MM:SS " prefix and the line break.
    std::string text(line.size() > 20 ? line.substr(20) : line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
    }
    cv_.notify_all();
  });
}

CapturedLog::~CapturedLog() { platform::setLogSink({}); }

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t CapturedLog::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

bool CapturedLog::waitFor(std::string_view text, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t found = 0;
    for (const auto& l : lines_) found += l.find(text) != std::string::npos;
    return found >= n;
  });
}

std::string CapturedLog::dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

}  // namespace relvane::testing
