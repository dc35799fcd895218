// The one Zabbix JSON-RPC API connection of the process. Created once
// (reads the API version, logs in), then used by many threads at once:
// requests are never serialised behind one another; only the token is
// guarded. Errors carry the layered texts callers search ("No results were
// found"); a trigger that the server does not return by id is an error of
// kind ErrorKind::kNotFound with the text "trigger '<id>' not found".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "zabbix/triggers.h"

namespace relvane::zabbix {

class Connection {
 public:
  // Reads the API version and logs in; a failure leaves nothing behind.
  static Result<std::unique_ptr<Connection>> NewConnection(std::string url, std::string username,
                                                           std::string password,
                                                           std::chrono::nanoseconds timeout);

  const std::string& ZBXVersion() const { return zbxVersion_; }

  Result<std::vector<hostgroup>> GetHostgroups(const std::vector<std::string>& names);
  Result<std::vector<Trigger>> GetOIDSuffixTriggers();
  Result<std::vector<Trigger>> GetProblemTriggers(bool hideAck);
  Result<std::vector<Trigger>> GetHostGroupTriggers(bool countUnknown, const std::string& ackStatus,
                                                    const std::string& group);
  Result<Trigger> GetTriggerByID(const std::string& triggerID, bool hideAck);

  // The implementation may add members below; callers use only the above.
 private:
  Connection() = default;
  std::string url_;
  std::string username_;
  std::string password_;
  std::chrono::nanoseconds timeout_{};
  std::string zbxVersion_;
  mutable std::mutex tokenMutex_;
  std::string token_;
};

}  // namespace relvane::zabbix
