// The dedicated-IP feature as the coordinator holds it: the store, the
// tunnels, the application rules and the probes behind one object, fed by
// sinks of the coordinator's own (sinks.h). The store's and the tunnels'
// hosts are its own; the application rules' and the health checks' answer
// from the sinks alone (sinkhosts.h).
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "common/logger/logger.h"
#include "coordinator/dedicated/apptunnels.h"
#include "coordinator/dedicated/health.h"
#include "coordinator/dedicated/sinkhosts.h"
#include "coordinator/dedicated/sinks.h"
#include "coordinator/dedicated/store.h"
#include "coordinator/dedicated/tunnels.h"

namespace velkor::coordinator::dedicated {

class DedicatedIP : private StoreHost, private TunnelHost {
 public:
  explicit DedicatedIP(DedicatedSinks sinks);
  ~DedicatedIP() override;

  WireGuardStoreState& Store() { return store_; }
  WireGuardTunnels& Tunnels() { return tunnels_; }
  AppTunnels& Apps() { return apps_; }
  WireGuardHealth& Health() { return health_; }
  // A WireGuard server's name as the tunnels resolve it.
  Result<common::netip::Addr> Resolve(const runtime::Context& ctx, std::string_view host) {
    return ResolveHost(ctx, host);
  }

 private:
  // StoreHost
  bool ProfileKnown(std::string_view profile_id) override;
  void ReapplyProfile(std::string_view profile_id) override;
  int CloseProfileUDP(std::string_view profile_id) override;
  void ClaimWireGuardOwner(std::string_view profile_id) override;
  void StopProfileWireGuard(std::string_view user_id) override;
  Server WireGuardServer(std::string_view host) override;
  void LogInfo(std::string_view text) override;
  // TunnelHost
  runtime::Clock& Clock() override;
  runtime::Context BaseContext() override { return sinks_.base; }
  bool HasEndpointManager() override { return static_cast<bool>(sinks_.create_endpoint); }
  Error CreateEndpoint(const std::string& tag, option::WireGuardEndpointOptions options) override;
  bool HasEndpoint(const std::string& tag) override;
  void RemoveEndpoint(const std::string& tag) override;
  Result<common::netip::Addr> ResolveHost(const runtime::Context& ctx, std::string_view host) override;
  std::shared_ptr<common::network::Dialer> Upstream(std::string_view config_id) override;
  void EmitStatus(const adapter::WireGuardStatus& status) override;
  void FollowOwner(std::string_view config_id) override;
  void ProbeLoop(const runtime::Context& ctx, std::string_view config_id, std::string_view tag) override;
  void LogDebug(std::string_view text) override;

  DedicatedSinks sinks_;
  AppTunnelSinks app_host_{sinks_};
  HealthSinks health_host_{sinks_};
  WireGuardStoreState store_;
  WireGuardTunnels tunnels_;
  AppTunnels apps_;
  WireGuardHealth health_;
};

}  // namespace velkor::coordinator::dedicated
