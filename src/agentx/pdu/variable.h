// A varbind (RFC 2741 section 5.4): type, name and a value whose kind the
// type fixes:
//   Integer                      -> std::int32_t
//   OctetString, IPAddress, Opaque -> std::string (the bytes as held)
//   ObjectIdentifier             -> std::string, the OID in text form
//   Counter32, Gauge32           -> std::uint32_t
//   TimeTicks                    -> std::chrono::nanoseconds (sent in 1/100 s)
//   Counter64                    -> std::uint64_t
//   Null, NoSuchObject, NoSuchInstance, EndOfMIBView -> std::monostate
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "agentx/pdu/object_identifier.h"
#include "agentx/pdu/variable_type.h"

namespace relvane::agentx::pdu {

using Value = std::variant<std::monostate, std::int32_t, std::uint32_t, std::uint64_t, std::string,
                           std::chrono::nanoseconds>;

class Variable : public marshaler::Marshaler {
 public:
  VariableType Type = VariableTypeNull;
  ObjectIdentifier Name;
  pdu::Value Value;

  Variable() = default;
  Variable(const OID& name, VariableType type, pdu::Value value) { Set(name, type, std::move(value)); }

  void Set(const OID& name, VariableType type, pdu::Value value);

  // Fails with "unhandled variable type %s" for a type outside the table,
  // with the OID parse error for an ObjectIdentifier text that does not
  // parse, and when the value is not of the kind the type requires.
  Status AppendBinary(Bytes& out) const override;
  // Reads one varbind from the front of data and reports the bytes it took.
  // The client never needs this; tests and the fuzzer do.
  Status UnmarshalBinary(ByteView data, std::size_t& used);

  // "{VariableTypeInteger 1.3.6.1 42}".
  std::string String() const;
};

// Appends one varbind (name uncompressed, include 0) without building a
// Variable: the same bytes and the same failures as Variable::AppendBinary.
Status AppendVarbind(Bytes& out, const OID& name, VariableType type, const pdu::Value& value);

// A varbind list: varbinds one after another, no count.
class Variables : public std::vector<Variable>, public marshaler::Marshaler {
 public:
  void Add(const OID& name, VariableType type, pdu::Value value) {
    emplace_back(name, type, std::move(value));
  }
  Status AppendBinary(Bytes& out) const override;
  // Reads varbinds until data is used up.
  Status UnmarshalBinary(ByteView data);
  std::string String() const;
};

}  // namespace relvane::agentx::pdu
