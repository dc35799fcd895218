// What a value handler returns for one object: nothing, a 32-bit integer, an
// unsigned 32-bit count (Gauge32, which Unsigned32 shares on the wire), a
// text, an error, or a value of another kind (which the registry answers as
// an absent OID). A small tagged value, so the registry needs no casts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "platform/error.h"

namespace relvane {

struct NoValue {};
struct OtherValue {};  // a kind the registry cannot type

class Value {
 public:
  Value() = default;
  static Value none() { return Value(); }
  static Value integer(std::int32_t v) { return Value(v); }
  static Value gauge32(std::uint32_t v) { return Value(v); }
  static Value text(std::string v) { return Value(std::move(v)); }
  static Value error(Error e) { return Value(std::move(e)); }
  static Value other() { return Value(OtherValue{}); }

  bool isNone() const { return std::holds_alternative<NoValue>(v_); }
  bool isInteger() const { return std::holds_alternative<std::int32_t>(v_); }
  bool isGauge32() const { return std::holds_alternative<std::uint32_t>(v_); }
  bool isText() const { return std::holds_alternative<std::string>(v_); }
  bool isError() const { return std::holds_alternative<Error>(v_); }
  bool isOther() const { return std::holds_alternative<OtherValue>(v_); }

  std::int32_t asInteger() const { return std::get<std::int32_t>(v_); }
  std::uint32_t asGauge32() const { return std::get<std::uint32_t>(v_); }
  const std::string& asText() const { return std::get<std::string>(v_); }
  const Error& asError() const { return std::get<Error>(v_); }

 private:
  template <typename T>
  explicit Value(T v) : v_(std::move(v)) {}
  std::variant<NoValue, std::int32_t, std::uint32_t, std::string, Error, OtherValue> v_;
};

// A value handler is bound to one object OID and takes the transaction key
// ("<session id>.<transaction id>").
using ValueHandler = std::function<Value(const std::string& transactionKey)>;

}  // namespace relvane
