// The application rules' and the health checks' hosts answered from the
// sinks: the packet filter and router rules, the probe endpoints, the echo
// targets, the server pings and the configurations' events.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "coordinator/dedicated/sinks.h"

namespace velkor::coordinator::dedicated {

class AppTunnelSinks final : public AppTunnelHost {
 public:
  explicit AppTunnelSinks(const DedicatedSinks& sinks) : sinks_(sinks) {}

  bool HasPacketFilter() override;
  void SetFilterRule(const AppRouterRule& rule) override;
  void RemoveFilterRule(const std::string& tag) override;
  Error UpsertRouterRule(const AppRouterRule& rule) override;
  void RemoveRouterRule(const std::string& tag) override;
  void LogError(std::string_view text) override;

 private:
  const DedicatedSinks& sinks_;
};

class HealthSinks final : public HealthHost {
 public:
  explicit HealthSinks(const DedicatedSinks& sinks) : sinks_(sinks) {}

  std::shared_ptr<ProbeEndpoint> Endpoint(const std::string& tag) override;
  Result<EchoTarget> FindEchoTarget(const std::string& config_id) override;
  int64_t PingServer(const SavedWireGuard& config) override;
  void EmitConfigs(const std::string& config_id) override;
  void LogDebug(std::string_view text) override;

 private:
  const DedicatedSinks& sinks_;
};

}  // namespace velkor::coordinator::dedicated
