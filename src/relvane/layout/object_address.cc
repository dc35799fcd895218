#include "relvane/layout/object_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "platform/decimal.h"

namespace relvane {

Result<ObjectBaseRef> parseObjectBase(std::string_view text) {
  auto oid = agentx::ParseOID(text);
  if (!oid) return fail(std::move(oid.error()));
  return std::make_shared<const ObjectBase>(ObjectBase{std::string(text), std::move(*oid)});
}

namespace {

// Appends the sub-identifiers of text to ids; false when text is not an OID
// (ParseOID says why). Spares the table a temporary vector per trigger.
bool appendIDs(std::string_view text, std::vector<std::uint32_t>& ids) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto v = platform::parseUnsignedDecimal32(part);
    if (!v) return false;
    ids.push_back(*v);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<ObjectAddress> ObjectAddress::make(ObjectBaseRef base, std::string_view suffix) {
  // One exact allocation: the table keeps an address per trigger, and the
  // base is shared.
  std::vector<std::uint32_t> ids;
  ids.reserve(1 + static_cast<std::size_t>(std::count(suffix.begin(), suffix.end(), '.')));
  if (!appendIDs(suffix, ids)) return fail(std::move(agentx::ParseOID(suffix).error()));
  return ObjectAddress(std::move(base), std::string(suffix), agentx::OID(std::move(ids)));
}

Result<ObjectAddress> ObjectAddress::make(std::string_view base, std::string_view suffix) {
  auto parsed = parseObjectBase(base);
  if (!parsed) return fail(std::move(parsed.error()));
  return make(std::move(*parsed), suffix);
}

Result<ObjectAddress> ObjectAddress::parse(std::string_view oidTemplate) {
  std::string text(oidTemplate);
  auto suffix = getOIDSuffix(text);
  if (!suffix) return fail(std::move(suffix.error()));
  // The base ends with the "." before "%d.".
  std::size_t at = text.size() - suffix->size() - 3;
  if (at == 0 || text[at - 1] != '.') return failf("wrong OID: {}", text);
  return make(std::string_view(text).substr(0, at - 1), *suffix);
}

agentx::OID ObjectAddress::oid(int field) const {
  const auto& base = base_->oid.ids();
  const auto& suffix = suffixOID_.ids();
  std::vector<std::uint32_t> ids;
  ids.reserve(base.size() + 1 + suffix.size());
  ids.insert(ids.end(), base.begin(), base.end());
  ids.push_back(static_cast<std::uint32_t>(field));
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  return agentx::OID(std::move(ids));
}

std::string ObjectAddress::text(int field) const {
  std::string out;
  out.reserve(base_->text.size() + suffix_.size() + 4);
  out.append(base_->text);
  fmt::format_to(std::back_inserter(out), ".{}.", field);
  out.append(suffix_);
  return out;
}

void ObjectAddress::appendTemplate(std::string& out) const {
  out.append(base_->text).append(".%d.").append(suffix_);
}

std::string ObjectAddress::templateText() const {
  std::string out;
  out.reserve(templateSize());
  appendTemplate(out);
  return out;
}

bool ObjectAddress::TextOrder::operator()(const ObjectAddress& a, const ObjectAddress& b) const {
  // The addresses of one group share their base: compare the suffixes only.
  if (a.base_ == b.base_ || a.base_->text == b.base_->text) return a.suffix_ < b.suffix_;
  // Bases differ only across groups: no need to be quick.
  return a.templateText() < b.templateText();
}

Result<std::string> getOIDSuffix(const std::string& oidTemplate) {
  auto at = oidTemplate.find("%d.");
  if (at == std::string::npos || oidTemplate.find("%d.", at + 3) != std::string::npos)
    return failf("wrong OID: {}", oidTemplate);
  return oidTemplate.substr(at + 3);
}

std::string formatTemplate(const std::string& oidTemplate, int field) {
  std::string out;
  out.reserve(oidTemplate.size() + 4);
  std::size_t pos = 0;
  while (true) {
    auto at = oidTemplate.find("%d", pos);
    if (at == std::string::npos) break;
    out.append(oidTemplate, pos, at - pos);
    fmt::format_to(std::back_inserter(out), "{}", field);
    pos = at + 2;
  }
  out.append(oidTemplate, pos);
  return out;
}

}  // namespace relvane
