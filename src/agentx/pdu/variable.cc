#include "agentx/pdu/variable.h"

#include <fmt/format.h>

#include "agentx/pdu/list_text.h"
#include "agentx/pdu/octet_string.h"
#include "agentx/pdu/timeout.h"

namespace relvane::agentx::pdu {
namespace {

template <typename T, typename NameFn>
Result<const T*> valueAs(const pdu::Value& value, VariableType type, NameFn name) {
  if (const T* p = std::get_if<T>(&value)) return p;
  return failf("value of {} {} is not of the kind its type requires", String(type), name().String());
}

// Octet strings are written in place to spare a copy into an OctetString.
void putOctets(Bytes& out, std::string_view text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  out.resize(out.size() + ((4 - text.size() % 4) % 4), 0);
}

}  // namespace

void Variable::Set(const OID& name, VariableType type, pdu::Value value) {
  Type = type;
  Name.SetIdentifier(name);
  Value = std::move(value);
}

namespace {

// The value part of a varbind; name only for error texts.
template <typename NameFn>
Status appendValue(Bytes& out, VariableType type, const pdu::Value& value, NameFn name) {
  switch (type) {
    case VariableTypeInteger: {
      auto v = valueAs<std::int32_t>(value, type, name);
      if (!v) return fail(std::move(v.error()));
      putU32(out, static_cast<std::uint32_t>(**v));
      return {};
    }
    case VariableTypeOctetString:
    case VariableTypeIPAddress:
    case VariableTypeOpaque: {
      auto v = valueAs<std::string>(value, type, name);
      if (!v) return fail(std::move(v.error()));
      if ((*v)->size() > 0xFFFFFFFFu) return failf("octet string of {} bytes is too long", (*v)->size());
      putOctets(out, **v);
      return {};
    }
    case VariableTypeNull:
    case VariableTypeNoSuchObject:
    case VariableTypeNoSuchInstance:
    case VariableTypeEndOfMIBView:
      return {};
    case VariableTypeObjectIdentifier: {
      auto v = valueAs<std::string>(value, type, name);
      if (!v) return fail(std::move(v.error()));
      auto oid = ParseOID(**v);
      if (!oid) return fail(std::move(oid.error()));
      return ObjectIdentifier(*oid).AppendBinary(out);
    }
    case VariableTypeCounter32:
    case VariableTypeGauge32: {
      auto v = valueAs<std::uint32_t>(value, type, name);
      if (!v) return fail(std::move(v.error()));
      putU32(out, **v);
      return {};
    }
    case VariableTypeTimeTicks: {
      auto v = valueAs<std::chrono::nanoseconds>(value, type, name);
      if (!v) return fail(std::move(v.error()));
      putU32(out, static_cast<std::uint32_t>((*v)->count() / 10'000'000));
      return {};
    }
    case VariableTypeCounter64: {
      auto v = valueAs<std::uint64_t>(value, type, name);
      if (!v) return fail(std::move(v.error()));
      putU64(out, **v);
      return {};
    }
  }
  return failf("unhandled variable type {}", pdu::String(type));
}

}  // namespace

Status Variable::AppendBinary(Bytes& out) const {
  putU16(out, Type);
  putU16(out, 0);
  if (auto st = Name.AppendBinary(out); !st) return st;
  return appendValue(out, Type, Value, [this] { return Name.GetIdentifier(); });
}

Status AppendVarbind(Bytes& out, const OID& name, VariableType type, const pdu::Value& value) {
  const auto& ids = name.ids();
  if (ids.size() > ObjectIdentifier::kMaxSubidentifiers) {
    return failf("object identifier with {} sub-identifiers is longer than {}", ids.size(),
                 ObjectIdentifier::kMaxSubidentifiers);
  }
  const std::size_t start = out.size();
  out.resize(start + 8 + 4 * ids.size());
  std::uint8_t* p = out.data() + start;
  storeU16(p, type);
  storeU16(p + 2, 0);
  p[4] = static_cast<std::uint8_t>(ids.size());
  p[5] = 0;
  p[6] = 0;
  p[7] = 0;
  p += 8;
  for (std::uint32_t id : ids) {
    storeU32(p, id);
    p += 4;
  }
  auto st = appendValue(out, type, value, [&name]() -> const OID& { return name; });
  if (!st) out.resize(start);
  return st;
}

Status Variable::UnmarshalBinary(ByteView data, std::size_t& used) {
  if (data.size() < 4) return fail(shortData(data.size(), "a variable", 4));
  Type = static_cast<VariableType>(loadU16(data.data()));
  ByteView rest = data.subspan(4);
  if (auto st = Name.UnmarshalBinary(rest); !st) return st;
  rest = rest.subspan(Name.ByteSize());
  std::size_t valueSize = 0;
  auto fixed = [&](std::size_t n) -> Status {
    if (rest.size() < n) return fail(shortData(rest.size(), "a variable value", n));
    valueSize = n;
    return {};
  };
  switch (Type) {
    case VariableTypeInteger:
      if (auto st = fixed(4); !st) return st;
      Value = static_cast<std::int32_t>(loadU32(rest.data()));
      break;
    case VariableTypeCounter32:
    case VariableTypeGauge32:
      if (auto st = fixed(4); !st) return st;
      Value = loadU32(rest.data());
      break;
    case VariableTypeTimeTicks:
      if (auto st = fixed(4); !st) return st;
      Value = std::chrono::nanoseconds(static_cast<std::int64_t>(loadU32(rest.data())) * 10'000'000);
      break;
    case VariableTypeCounter64:
      if (auto st = fixed(8); !st) return st;
      Value = loadU64(rest.data());
      break;
    case VariableTypeOctetString:
    case VariableTypeIPAddress:
    case VariableTypeOpaque: {
      OctetString s;
      if (auto st = s.UnmarshalBinary(rest); !st) return st;
      valueSize = std::min(s.ByteSize(), rest.size());
      Value = std::move(s.Text);
      break;
    }
    case VariableTypeObjectIdentifier: {
      ObjectIdentifier oid;
      if (auto st = oid.UnmarshalBinary(rest); !st) return st;
      valueSize = oid.ByteSize();
      Value = oid.String();
      break;
    }
    case VariableTypeNull:
    case VariableTypeNoSuchObject:
    case VariableTypeNoSuchInstance:
    case VariableTypeEndOfMIBView:
      Value = std::monostate{};
      break;
    default:
      return failf("unhandled variable type {}", pdu::String(Type));
  }
  used = 4 + Name.ByteSize() + valueSize;
  return {};
}

std::string Variable::String() const {
  std::string value = std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return DurationString(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      Value);
  return fmt::format("{{{} {} {}}}", pdu::String(Type), Name.String(), value);
}

Status Variables::AppendBinary(Bytes& out) const {
  for (const Variable& v : *this) {
    if (auto st = v.AppendBinary(out); !st) return st;
  }
  return {};
}

Status Variables::UnmarshalBinary(ByteView data) {
  clear();
  while (!data.empty()) {
    std::size_t used = 0;
    if (auto st = emplace_back().UnmarshalBinary(data, used); !st) return st;
    data = data.subspan(used);
  }
  return {};
}

std::string Variables::String() const { return ListString(*this); }

}  // namespace relvane::agentx::pdu
