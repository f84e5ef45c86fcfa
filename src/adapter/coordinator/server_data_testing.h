// A ServerData that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/server_data.h"

namespace velkor::adapter::testing {

class NoopServerData : public ServerData {
 public:
  Ref<data::ProfileState> GetProfileState(std::string_view) override { return {}; }
  Error ApplyProfileState(Ref<data::ProfileState>) override { return {}; }
  Error ApplyAllProfileStates() override { return {}; }
  Error SaveProfileState(Ref<data::ProfileState>) override { return {}; }
  std::pair<Ref<data::Profile>, Ref<data::Title>> FindProfileByRuleTag(std::string_view) override { return {}; }
};

}  // namespace velkor::adapter::testing
