// Answer records of the JSON-RPC calls. Every answer is decoded by member
// name: "error" fills the apiError, "result" the record's Value; everything
// else is ignored and the answer id is not checked. An answer with neither
// member is a success with an empty Value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "zabbix/api_err.h"
#include "zabbix/triggers.h"

namespace relvane::zabbix {

// What post needs from an answer record of any kind.
class response {
 public:
  virtual ~response() = default;
  virtual std::int64_t code() const = 0;
  virtual const std::string& data() const = 0;
  // The error value of a failed call (only meaningful when isError()).
  virtual Error err() const = 0;
  virtual bool isError() const = 0;
  virtual void setStatusCode(int status) = 0;
  // Decodes the whole body, replacing everything the record held before
  // (the HTTP status excepted). The body's capacity may be grown for the
  // parser's padding; its contents stay unchanged.
  virtual Status unmarshal(std::string& body) = 0;
};

// The part shared by every answer: the error object and the HTTP status.
class genericResponse : public response {
 public:
  std::int64_t code() const override { return apiErr.code(); }
  const std::string& data() const override { return apiErr.data(); }
  // "failed to handle response, status code: %d, err: Zabbix api error
  // code: %d, data: %s, message: %s"
  Error err() const override;
  bool isError() const override { return apiErr.isError(); }
  void setStatusCode(int status) override { statusCode = status; }

  apiError apiErr;
  int statusCode = 0;
};

// "apiinfo.version" and "user.login": a text result.
class stringResponse : public genericResponse {
 public:
  Status unmarshal(std::string& body) override;
  std::string Value;
};

// "trigger.get". Host groups are read from "groups" and from "hostgroups"
// (the member newer servers fill for "selectHostGroups").
class triggerResponse : public genericResponse {
 public:
  Status unmarshal(std::string& body) override;
  std::vector<Trigger> Value;
};

// "event.get".
class eventResponse : public genericResponse {
 public:
  Status unmarshal(std::string& body) override;
  std::vector<Event> Value;
};

// "hostgroup.get".
class hostgroupResponse : public genericResponse {
 public:
  Status unmarshal(std::string& body) override;
  std::vector<hostgroup> Value;
};

}  // namespace relvane::zabbix
