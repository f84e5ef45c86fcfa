// The effective profile states: what routing reads of a profile (its own
// state with the title's route settings merged in), their application to
// the rules and their saving.
#pragma once

#include <string_view>
#include <utility>

#include "adapter/coordinator/refs.h"
#include "common/exceptions/error.h"
#include "data/fwd.h"

namespace velkor::adapter {

class ServerData {
 public:
  virtual ~ServerData() = default;
  virtual Ref<data::ProfileState> GetProfileState(std::string_view id) = 0;
  virtual Error ApplyProfileState(Ref<data::ProfileState> state) = 0;
  virtual Error ApplyAllProfileStates() = 0;
  virtual Error SaveProfileState(Ref<data::ProfileState> state) = 0;
  virtual std::pair<Ref<data::Profile>, Ref<data::Title>> FindProfileByRuleTag(std::string_view rule_tag) = 0;
};

}  // namespace velkor::adapter
