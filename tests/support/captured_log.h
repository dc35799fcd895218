// Captures the process log for one test and lets it wait for lines to show
// up, since the lines of interest come from other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace relvane::testing {

class CapturedLog {
 public:
  CapturedLog();   // installs itself as the log sink
  ~CapturedLog();  // restores standard error
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line so far, without prefix and line break.
  std::vector<std::string> lines() const;
  // Lines containing the text.
  std::size_t count(std::string_view text) const;
  // Waits until at least n lines contain the text; false on timeout.
  bool waitFor(std::string_view text, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // All lines joined, for failure messages.
  std::string dump() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace relvane::testing
