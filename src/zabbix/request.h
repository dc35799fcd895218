// The JSON-RPC request envelope and the process-wide request-id counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace relvane::zabbix {

// Request ids: unique within the process, starting at 1, only growing.
class autoInc {
 public:
  std::int64_t getID() { return id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> id_{1};
};

// The one counter shared by every connection.
autoInc& requestIDs();

struct Request {
  std::string RPC = "2.0";  // "jsonrpc"
  std::string Method;       // "method"
  std::string Auth;         // "auth", left out when empty
  std::string Params;       // "params", already encoded; "[]" when empty
  std::int64_t Id = 0;      // "id"

  // {"jsonrpc":..,"method":..,["auth":..,]"params":..,"id":..} in this order.
  std::string toJSON() const;
};

// A request carrying the next id of the process-wide counter.
Request NewRequest(std::string method, std::string auth, std::string params);

}  // namespace relvane::zabbix
