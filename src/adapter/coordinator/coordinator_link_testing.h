// A CoordinatorLink that does nothing, for tests of the coordinator's users:
// getters return empty results and operations succeed without effect.
#pragma once

#include "adapter/coordinator/coordinator_link.h"

namespace velkor::adapter::testing {

class NoopCoordinatorLink : public CoordinatorLink {
 public:
  Error Connect() override { return {}; }
  void CancelConnect() override {}
  void Disconnect() override {}
  bool IsConnecting() override { return {}; }
  ConnectionStatus Status() override { return {}; }
  std::vector<std::string> Endpoints() override { return {}; }
  void AppendDiscoveredEndpoints(std::vector<std::string>) override {}
  void SetToken(std::string) override {}
  void SetSyncTransportMode(SyncTransportMode) override {}
  void SetHTTPPolling(bool) override {}
  Ref<data::CredentialsPayload> GetCredentials() override { return {}; }
  void Reconnect() override {}
};

}  // namespace velkor::adapter::testing
