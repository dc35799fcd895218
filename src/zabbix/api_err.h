// The JSON-RPC error object of an answer ("error": code, data, message).
#pragma once

#include <cstdint>
#include <string>

namespace relvane::zabbix {

struct apiError {
  std::int64_t Code = 0;  // "code"
  std::string Data;       // "data"
  std::string Message;    // "message"

  // An error object whose code is 0 is no error.
  bool isError() const { return Code != 0; }
  std::int64_t code() const { return Code; }
  const std::string& data() const { return Data; }
};

}  // namespace relvane::zabbix
