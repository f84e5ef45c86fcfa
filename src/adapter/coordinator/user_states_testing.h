// A UserStates that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/user_states.h"

namespace velkor::adapter::testing {

class NoopUserStates : public UserStates {
 public:
  Ref<data::TitleState> GetTitleState(std::string_view) override { return {}; }
  RefMap<data::TitleState> GetTitleStates() override { return {}; }
  RefMap<data::ProfileState> GetProfileStates() override { return {}; }
  Error ApplyTitleState(Ref<data::TitleState>) override { return {}; }
  Error ApplyAllTitleStates() override { return {}; }
  Error SaveTitleState(Ref<data::TitleState>) override { return {}; }
  void VisitTitle(std::string_view) override {}
  Error UpdateUserData() override { return {}; }
};

}  // namespace velkor::adapter::testing
