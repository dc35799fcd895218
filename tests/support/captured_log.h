// Captures the process log while it lives, each line without its date
// prefix, and lets a test wait for lines to show up, since the lines of
// interest often come from other threads.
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

  // Every line so far as written, prefix ("YYYY/MM/DD HH:MM:SS ") removed,
  // line break kept.
  std::vector<std::string> lines() const;
  // The same lines without their line breaks.
  std::vector<std::string> texts() const;
  // Forgets the lines so far.
  void clear();
  // Lines containing the text.
  std::size_t count(std::string_view text) const;
  // Waits until at least n lines contain the text; false on timeout.
  bool waitFor(std::string_view text, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // All lines joined, for failure messages.
  std::string dump() const;

 private:
  std::size_t countLocked(std::string_view text) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace relvane::testing
