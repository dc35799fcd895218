#include "zabbix/result.h"

#include <simdjson.h>

#include <string_view>

#include "platform/decimal.h"

namespace relvane::zabbix {
namespace {

namespace od = simdjson::ondemand;

// Decoding stops at the first fault; the text names where it happened.
class Decoder {
 public:
  explicit Decoder(std::string& body) : body_(body) {}

  // Walks the top-level object, handing "error" to decodeError and "result"
  // to onResult. A body of JSON null is an empty answer, as is an object
  // with neither member.
  template <typename OnResult>
  Status run(apiError& apiErr, OnResult&& onResult) {
    if (body_.capacity() < body_.size() + simdjson::SIMDJSON_PADDING)
      body_.reserve(body_.size() + simdjson::SIMDJSON_PADDING);
    simdjson::padded_string_view input(body_.data(), body_.size(), body_.capacity());
    od::document doc;
    if (auto e = parser().iterate(input).get(doc)) return invalid(e);
    od::json_type t;
    if (auto e = doc.type().get(t)) return invalid(e);
    if (t == od::json_type::null) {
      bool isNull = false;
      if (auto e = doc.is_null().get(isNull)) return invalid(e);
    } else {
      if (t != od::json_type::object) return failf("cannot decode {} into an answer object", name(t));
      od::object obj;
      if (auto e = doc.get_object().get(obj)) return invalid(e);
      for (auto field : obj) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return invalid(e);
        od::value v;
        if (auto e = field.value().get(v)) return invalid(e);
        if (key == "error") {
          if (auto s = decodeError(v, apiErr); !s) return s;
        } else if (key == "result") {
          if (auto s = onResult(v); !s) return s;
        }
      }
    }
    // Whatever follows the top-level value makes the body invalid.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
      return failf("invalid JSON: unexpected content after the top-level value");
    return {};
  }

  static std::unexpected<Error> invalid(simdjson::error_code e) {
    return failf("invalid JSON: {}", simdjson::error_message(e));
  }

  static const char* name(od::json_type t) {
    switch (t) {
      case od::json_type::array: return "array";
      case od::json_type::object: return "object";
      case od::json_type::number: return "number";
      case od::json_type::string: return "string";
      case od::json_type::boolean: return "boolean";
      case od::json_type::null: return "null";
    }
    return "value";
  }

  // Type of v, with null reported (and consumed) as absent.
  static Result<od::json_type> typeOf(od::value& v) {
    od::json_type t;
    if (auto e = v.type().get(t)) return invalid(e);
    if (t == od::json_type::null) {
      bool isNull = false;
      if (auto e = v.is_null().get(isNull)) return invalid(e);
    }
    return t;
  }

  // Whether v holds a value of type want: null is absent (and consumed);
  // another type fails with "<where>: cannot decode <type> into <into>".
  static Result<bool> present(od::value& v, od::json_type want, std::string_view where, std::string_view into,
                              std::string_view qualifier = "") {
    auto t = typeOf(v);
    if (!t) return std::unexpected(t.error());
    if (*t == od::json_type::null) return false;
    if (*t != want) return failf("{}: cannot decode {}{} into {}", where, qualifier, name(*t), into);
    return true;
  }

  // A text member; null leaves it unchanged.
  static Status text(od::value& v, std::string& out, std::string_view where) {
    auto p = present(v, od::json_type::string, where, "a text");
    if (!p) return std::unexpected(p.error());
    if (!*p) return {};
    std::string_view s;
    if (auto e = v.get_string().get(s)) return invalid(e);
    out.assign(s);
    return {};
  }

  // An integer that must arrive as a JSON string holding a decimal integer.
  static Status quotedInt(od::value& v, std::int64_t& out, std::string_view where) {
    auto p = present(v, od::json_type::string, where, "a quoted integer", "unquoted ");
    if (!p) return std::unexpected(p.error());
    if (!*p) return {};
    std::string_view s;
    if (auto e = v.get_string().get(s)) return invalid(e);
    auto n = platform::parseJSONInteger(s);
    if (!n) return failf("{}: cannot decode \"{}\" into an integer", where, s);
    out = *n;
    return {};
  }

  // Calls each(element value, index) for every element of an array member;
  // null leaves the list empty.
  template <typename Each>
  static Status array(od::value& v, std::string_view where, Each&& each) {
    auto p = present(v, od::json_type::array, where, "a list");
    if (!p) return std::unexpected(p.error());
    if (!*p) return {};
    od::array arr;
    if (auto e = v.get_array().get(arr)) return invalid(e);
    std::size_t i = 0;
    for (auto element : arr) {
      od::value ev;
      if (auto e = element.get(ev)) return invalid(e);
      if (auto s = each(ev, i); !s) return s;
      ++i;
    }
    return {};
  }

  // Calls member(key, value) for every member of an object; null is an
  // object without members.
  template <typename Member>
  static Status object(od::value& v, std::string_view where, Member&& member) {
    auto p = present(v, od::json_type::object, where, "a record");
    if (!p) return std::unexpected(p.error());
    if (!*p) return {};
    od::object obj;
    if (auto e = v.get_object().get(obj)) return invalid(e);
    for (auto field : obj) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return invalid(e);
      od::value fv;
      if (auto e = field.value().get(fv)) return invalid(e);
      if (auto s = member(key, fv); !s) return s;
    }
    return {};
  }

  static Status decodeError(od::value& v, apiError& out) {
    out = apiError{};
    return object(v, "error", [&](std::string_view key, od::value& fv) -> Status {
      if (key == "code") {
        auto p = present(fv, od::json_type::number, "error.code", "an integer");
        if (!p) return std::unexpected(p.error());
    if (!*p) return {};
        std::int64_t code = 0;
        if (fv.get_int64().get(code)) return failf("error.code: cannot decode number into an integer");
        out.Code = code;
        return {};
      }
      if (key == "data") return text(fv, out.Data, "error.data");
      if (key == "message") return text(fv, out.Message, "error.message");
      return {};
    });
  }

 private:
  static od::parser& parser() {
    thread_local od::parser p;
    return p;
  }

  std::string& body_;
};

Status decodeTrigger(od::value& v, Trigger& t) {
  return Decoder::object(v, "trigger", [&t](std::string_view key, od::value& fv) -> Status {
    // Most frequent members first.
    if (key == "triggerid") return Decoder::text(fv, t.TriggerID, "triggerid");
    if (key == "description") return Decoder::text(fv, t.Description, "description");
    if (key == "status") return Decoder::text(fv, t.Status, "status");
    if (key == "expression") return Decoder::text(fv, t.Expression, "expression");
    if (key == "value") return Decoder::quotedInt(fv, t.AlarmState, "value");
    if (key == "lastchange") return Decoder::quotedInt(fv, t.LastChange, "lastchange");
    if (key == "priority") return Decoder::quotedInt(fv, t.Severity, "priority");
    if (key == "state") return Decoder::quotedInt(fv, t.State, "state");
    if (key == "tags") {
      t.Tags.clear();
      return Decoder::array(fv, "tags", [&t](od::value& ev, std::size_t) -> Status {
        Tag& tag = t.Tags.emplace_back();
        return Decoder::object(ev, "tag", [&tag](std::string_view k, od::value& x) -> Status {
          if (k == "tag") return Decoder::text(x, tag.Name, "tags.tag");
          if (k == "value") return Decoder::text(x, tag.Value, "tags.value");
          return {};
        });
      });
    }
    if (key == "hosts") {
      t.Hosts.clear();
      return Decoder::array(fv, "hosts", [&t](od::value& ev, std::size_t) -> Status {
        Host& host = t.Hosts.emplace_back();
        return Decoder::object(ev, "host", [&host](std::string_view k, od::value& x) -> Status {
          if (k == "hostid") return Decoder::text(x, host.HostID, "hosts.hostid");
          if (k == "host") return Decoder::text(x, host.Hostname, "hosts.host");
          return {};
        });
      });
    }
    if (key == "groups" || key == "hostgroups") {
      t.HostGroups.clear();
      return Decoder::array(fv, key, [&t](od::value& ev, std::size_t) -> Status {
        HostGroup& g = t.HostGroups.emplace_back();
        return Decoder::object(ev, "group", [&g](std::string_view k, od::value& x) -> Status {
          if (k == "groupid") return Decoder::text(x, g.GroupID, "groups.groupid");
          return {};
        });
      });
    }
    return {};
  });
}

Status decodeEvent(od::value& v, Event& e) {
  return Decoder::object(v, "event", [&e](std::string_view key, od::value& fv) -> Status {
    if (key == "eventid") return Decoder::text(fv, e.EventID, "eventid");
    if (key == "objectid") return Decoder::text(fv, e.ObjectID, "objectid");
    if (key == "clock") return Decoder::quotedInt(fv, e.Clock, "clock");
    if (key == "value") return Decoder::quotedInt(fv, e.Value, "value");
    if (key == "severity") return Decoder::quotedInt(fv, e.Severity, "severity");
    if (key == "r_eventid") return Decoder::text(fv, e.RecoveryEventID, "r_eventid");
    if (key == "acknowledged") {
      std::int64_t ack = 0;
      if (auto s = Decoder::quotedInt(fv, ack, "acknowledged"); !s) return s;
      e.Acknowledged = ack == 1;
    }
    return {};
  });
}

}  // namespace

Error genericResponse::err() const {
  return errorf("failed to handle response, status code: {}, err: {}", statusCode,
                fmt::format("Zabbix api error code: {}, data: {}, message: {}", apiErr.Code,
                            apiErr.Data, apiErr.Message));
}

Status stringResponse::unmarshal(std::string& body) {
  apiErr = apiError{};
  Value.clear();
  return Decoder(body).run(apiErr, [this](od::value& v) -> Status {
    Value.clear();
    return Decoder::text(v, Value, "result");
  });
}

Status triggerResponse::unmarshal(std::string& body) {
  apiErr = apiError{};
  Value.clear();
  return Decoder(body).run(apiErr, [this](od::value& v) -> Status {
    Value.clear();
    return Decoder::array(v, "result", [this](od::value& ev, std::size_t i) -> Status {
      auto s = decodeTrigger(ev, Value.emplace_back());
      if (!s) return fail(std::move(s.error()).annotate(fmt::format("result[{}]", i)));
      return s;
    });
  });
}

Status eventResponse::unmarshal(std::string& body) {
  apiErr = apiError{};
  Value.clear();
  return Decoder(body).run(apiErr, [this](od::value& v) -> Status {
    Value.clear();
    return Decoder::array(v, "result", [this](od::value& ev, std::size_t i) -> Status {
      auto s = decodeEvent(ev, Value.emplace_back());
      if (!s) return fail(std::move(s.error()).annotate(fmt::format("result[{}]", i)));
      return s;
    });
  });
}

Status hostgroupResponse::unmarshal(std::string& body) {
  apiErr = apiError{};
  Value.clear();
  return Decoder(body).run(apiErr, [this](od::value& v) -> Status {
    Value.clear();
    return Decoder::array(v, "result", [this](od::value& ev, std::size_t i) -> Status {
      hostgroup& g = Value.emplace_back();
      auto s = Decoder::object(ev, "hostgroup", [&g](std::string_view k, od::value& x) -> Status {
        if (k == "name") return Decoder::text(x, g.Name, "name");
        if (k == "groupid") return Decoder::text(x, g.GroupID, "groupid");
        return {};
      });
      if (!s) return fail(std::move(s.error()).annotate(fmt::format("result[{}]", i)));
      return s;
    });
  });
}

}  // namespace relvane::zabbix
