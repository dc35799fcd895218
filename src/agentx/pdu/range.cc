#include "agentx/pdu/range.h"

#include "agentx/pdu/list_text.h"

namespace relvane::agentx::pdu {

std::string Range::String() const {
  std::string out = From.GetInclude() ? "[" : "(";
  out += From.String();
  out += ", ";
  out += To.String();
  out += To.GetInclude() ? "]" : ")";
  return out;
}

Status Range::AppendBinary(Bytes& out) const {
  if (auto st = From.AppendBinary(out); !st) return st;
  return To.AppendBinary(out);
}

Status Range::UnmarshalBinary(ByteView data) {
  if (auto st = From.UnmarshalBinary(data); !st) return st;
  return To.UnmarshalBinary(data.subspan(From.ByteSize()));
}

Status Ranges::AppendBinary(Bytes& out) const {
  for (const Range& r : *this) {
    if (auto st = r.AppendBinary(out); !st) return st;
  }
  return {};
}

Status Ranges::UnmarshalBinary(ByteView data) {
  // Ranges already here are overwritten, so a reused object decodes without
  // allocating.
  std::size_t count = 0;
  while (!data.empty()) {
    if (count == kMaxRanges) {
      resize(count);
      return failf("more than {} search ranges", kMaxRanges);
    }
    if (count == size()) emplace_back();
    Range& r = (*this)[count++];
    if (auto st = r.UnmarshalBinary(data); !st) {
      resize(count);
      return fail(std::move(st.error()).annotate(fmt::format("search range {}", count)));
    }
    data = data.subspan(r.ByteSize());
  }
  resize(count);
  return {};
}

std::string Ranges::String() const { return ListString(*this); }

}  // namespace relvane::agentx::pdu
