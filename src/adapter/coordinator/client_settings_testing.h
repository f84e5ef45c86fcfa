// A ClientSettingsStore that does nothing, for tests of the coordinator's
// users: getters return empty results and operations succeed without effect.
#pragma once

#include <utility>

#include "adapter/coordinator/client_settings.h"

namespace velkor::adapter::testing {

class NoopClientSettingsStore : public ClientSettingsStore {
 public:
  Ref<data::ClientSettings> GetClientSettings() override { return {}; }
  void SetClientSettings(Ref<data::ClientSettings>) override {}
  // As the parsed settings alone.
  Error ApplyClientSettings(Ref<data::ClientSettings> settings, std::string_view) override {
    SetClientSettings(std::move(settings));
    return {};
  }
};

}  // namespace velkor::adapter::testing
