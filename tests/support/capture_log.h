// Captures the log lines written while it lives, without their date prefix.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace relvane::testing {

class CaptureLog {
 public:
  CaptureLog() {
    platform::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      raw_.emplace_back(line);
    });
  }
  ~CaptureLog() { platform::setLogSink(nullptr); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // Each line as written, prefix ("YYYY/MM/DD HH:MM:SS ") removed, line
  // break kept.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : raw_) out.push_back(l.size() >= kPrefix ? l.substr(kPrefix) : l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    raw_.clear();
  }

 private:
  static constexpr std::size_t kPrefix = 20;
  mutable std::mutex mu_;
  std::vector<std::string> raw_;
};

}  // namespace relvane::testing
