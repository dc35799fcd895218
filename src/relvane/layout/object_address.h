// The address of an object: a base OID, a field number and a suffix. Field F
// of the object is served at base.F.suffix. The mapping table and the
// configuration hold base and suffix as texts; they are parsed once, into an
// ObjectAddress, and every OID of the object is made from the parsed parts.
//
// The text forms keep what was written: a suffix "007" stays "007" in
// text(F), in templateText() ("base.%d.007", the form /debug/maptable shows
// as base.X.007) and in the order of the mapping table, while oid(F) ends in 7.
// Two addresses with the same texts are one entry of the mapping table; two
// with the same OID but different texts (".7" and ".007") are two entries
// that the registry serves as one object.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agentx/value/oid.h"
#include "platform/error.h"

namespace relvane {

// A parsed base OID, shared by every address under it.
struct ObjectBase {
  std::string text;  // as written
  agentx::OID oid;
};
using ObjectBaseRef = std::shared_ptr<const ObjectBase>;

// The base text parsed as an OID, or ParseOID's error.
Result<ObjectBaseRef> parseObjectBase(std::string_view text);

class ObjectAddress {
 public:
  // base + suffix, where the suffix must parse as an OID (one or more
  // sub-identifiers); else ParseOID's error for the suffix.
  static Result<ObjectAddress> make(ObjectBaseRef base, std::string_view suffix);
  // The same from two texts; the error is ParseOID's for the first of base
  // and suffix that does not parse, which is also the error of the whole
  // OID text of any field.
  static Result<ObjectAddress> make(std::string_view base, std::string_view suffix);
  // From a template "base.%d.suffix": getOIDSuffix's error when "%d." is not
  // there exactly once or not right after a ".", else make's.
  static Result<ObjectAddress> parse(std::string_view oidTemplate);

  // The OID of field `field`.
  agentx::OID oid(int field) const;
  // base + "." + field + "." + suffix, as written.
  std::string text(int field) const;
  // base + ".%d." + suffix.
  std::string templateText() const;
  std::size_t templateSize() const { return base_->text.size() + 4 + suffix_.size(); }
  // templateText() appended to out, without a new string.
  void appendTemplate(std::string& out) const;

  const std::string& baseText() const { return base_->text; }
  const std::string& suffixText() const { return suffix_; }

  // Byte order of the template texts.
  struct TextOrder {
    bool operator()(const ObjectAddress& a, const ObjectAddress& b) const;
  };

 private:
  ObjectAddress(ObjectBaseRef base, std::string suffix, agentx::OID suffixOID)
      : base_(std::move(base)), suffix_(std::move(suffix)), suffixOID_(std::move(suffixOID)) {}

  ObjectBaseRef base_;
  std::string suffix_;     // as written
  agentx::OID suffixOID_;  // parsed

};

// The second piece of the template split at "%d."; else "wrong OID: %s".
Result<std::string> getOIDSuffix(const std::string& oidTemplate);
// The template with "%d" replaced by the field number.
std::string formatTemplate(const std::string& oidTemplate, int field);

}  // namespace relvane
