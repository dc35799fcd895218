#include "support/captured_log.h"

#include "platform/log.h"

namespace relvane::testing {
namespace {

constexpr std::size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "

std::string withoutBreaks(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

CapturedLog::CapturedLog() {
  platform::setLogSink([this](std::string_view line) {
    std::string text(line.size() >= kPrefix ? line.substr(kPrefix) : line);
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

std::vector<std::string> CapturedLog::texts() const {
  std::vector<std::string> out = lines();
  for (auto& l : out) l = withoutBreaks(std::move(l));
  return out;
}

void CapturedLog::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::size_t CapturedLog::countLocked(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

std::size_t CapturedLog::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  return countLocked(text);
}

bool CapturedLog::waitFor(std::string_view text, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return countLocked(text) >= n; });
}

std::string CapturedLog::dump() const {
  std::string out;
  for (const auto& l : texts()) out += l + "\n";
  return out;
}

}  // namespace relvane::testing
