// Several encoders written one after another, failing with the first failure.
#pragma once

#include <initializer_list>
#include <vector>

#include "agentx/marshaler/marshaler.h"

namespace relvane::agentx::marshaler {

class Multi : public Marshaler {
 public:
  // The members are borrowed: they must outlive the Multi.
  Multi(std::initializer_list<const Marshaler*> members) : members_(members) {}
  Status AppendBinary(pdu::Bytes& out) const override;

 private:
  std::vector<const Marshaler*> members_;
};

}  // namespace relvane::agentx::marshaler
