#include "zabbix/request.h"

#include "platform/json_writer.h"

namespace relvane::zabbix {

autoInc& requestIDs() {
  static autoInc counter;
  return counter;
}

std::string Request::toJSON() const {
  platform::JSONWriter w;
  w.reserve(Params.size() + Method.size() + Auth.size() + 64);
  w.beginObject().key("jsonrpc").string(RPC).key("method").string(Method);
  if (!Auth.empty()) w.key("auth").string(Auth);
  w.key("params").raw(Params.empty() ? std::string_view("[]") : std::string_view(Params));
  w.key("id").integer(Id);
  w.endObject();
  return w.take();
}

Request NewRequest(std::string method, std::string auth, std::string params) {
  Request r;
  r.Method = std::move(method);
  r.Auth = std::move(auth);
  r.Params = std::move(params);
  r.Id = requestIDs().getID();
  return r;
}

}  // namespace relvane::zabbix
