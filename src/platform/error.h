// Error values: a message, an optional kind that callers may test instead of
// matching texts, and a trail of annotations added by the layers above.
// Rendering puts the newest annotation first: "outer: inner: message".
#pragma once

#include <fmt/format.h>

#include <expected>
#if !defined(__cpp_lib_expected)
#include "platform/expected_compat.h"
#endif
#include <string>
#include <utility>
#include <vector>

namespace relvane {

enum class ErrorKind {
  kGeneric,
  // The object is definitively gone (a deleted trigger), or the peer said
  // that nothing matched (Zabbix's "No results were found").
  kNotFound,
  kTimeout,     // deadline exceeded: no answer within the time limit
  kConversion,  // a record field that is not a decimal number
  kRefused,     // the peer answered with an error code (e.g. an AgentX Response error)
  // The peer could not be reached or is not ready (a refused or dropped
  // connection, not connected yet); may pass by itself.
  kUnavailable,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // The innermost message, without annotations.
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const std::vector<std::string>& trail() const { return trail_; }

  // Adds an annotation to the trail and returns the error.
  Error& annotate(std::string note) & {
    trail_.push_back(std::move(note));
    return *this;
  }
  Error&& annotate(std::string note) && {
    trail_.push_back(std::move(note));
    return std::move(*this);
  }

  // The full text: annotations newest first, then the message.
  std::string text() const {
    std::string out;
    for (auto it = trail_.rbegin(); it != trail_.rend(); ++it) {
      out += *it;
      out += ": ";
    }
    out += message_;
    return out;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::vector<std::string> trail_;
};

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace relvane
