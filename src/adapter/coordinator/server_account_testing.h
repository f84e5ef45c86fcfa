// A ServerAccount that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/server_account.h"

namespace velkor::adapter::testing {

class NoopServerAccount : public ServerAccount {
 public:
  Error RetryAccount() override { return {}; }
  bool IsAdmin() override { return {}; }
  NameChange SetGamerTag(std::string_view) override { return {"", NameError{"unreachable", "unreachable", ""}}; }
  Ref<data::ClientInfo> GetClientInfo() override { return {}; }
  Ref<data::ServerVersion> GetServerVersion() override { return {}; }
};

}  // namespace velkor::adapter::testing
