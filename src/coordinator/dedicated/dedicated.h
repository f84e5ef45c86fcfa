// The dedicated-IP feature as the coordinator holds it: the store, the
// tunnels, the application rules and the probes behind one object, fed by
// sinks of the coordinator's own. A sink left empty (tests) answers empty.
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "common/logger/logger.h"
#include "coordinator/dedicated/apptunnels.h"
#include "coordinator/dedicated/health.h"
#include "coordinator/dedicated/store.h"
#include "coordinator/dedicated/tunnels.h"

namespace velkor::coordinator::dedicated {

struct DedicatedSinks {
  runtime::Clock* clock = nullptr;  // the system clock when none
  runtime::Context base;
  std::string path;  // the store file (WireGuardPath())
  std::function<bool(std::string_view profile_id)> profile_known;
  std::function<void(std::string_view profile_id)> reapply_profile;
  std::function<int64_t(std::string_view profile_id)> close_profile_udp;
  std::function<void(std::string_view event, std::any value)> emit;
  std::function<void(common::logger::Level, std::string_view)> log;
  std::function<StoreHost::Server(std::string_view host)> server;
  std::function<Result<common::netip::Addr>(const runtime::Context&, std::string_view host)> resolve;
  // Endpoint manager of the engine; absent: "WireGuard is not available".
  std::function<Error(const std::string& tag, option::WireGuardEndpointOptions)> create_endpoint;
  std::function<bool(const std::string& tag)> has_endpoint;
  std::function<void(const std::string& tag)> remove_endpoint;
  std::function<std::shared_ptr<common::network::Dialer>(std::string_view config_id)> upstream;
  std::function<void(std::string_view config_id)> follow_owner;
  std::function<std::shared_ptr<ProbeEndpoint>(const std::string& tag)> probe_endpoint;
  std::function<Result<HealthHost::EchoTarget>(const std::string& config_id)> echo_target;
  std::function<int64_t(const SavedWireGuard&)> ping_server;
  std::function<std::shared_ptr<void>()> packet_filter;  // non-null when the engine has one
  std::function<void(const AppRouterRule&)> set_filter_rule;
  std::function<void(const std::string& tag)> remove_filter_rule;
  std::function<Error(const AppRouterRule&)> upsert_router_rule;
  std::function<void(const std::string& tag)> remove_router_rule;
};

class DedicatedIP : private StoreHost, private TunnelHost, private AppTunnelHost, private HealthHost {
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
  // AppTunnelHost
  bool HasPacketFilter() override;
  void SetFilterRule(const AppRouterRule& rule) override;
  void RemoveFilterRule(const std::string& tag) override;
  Error UpsertRouterRule(const AppRouterRule& rule) override;
  void RemoveRouterRule(const std::string& tag) override;
  void LogError(std::string_view text) override;
  // HealthHost
  std::shared_ptr<ProbeEndpoint> Endpoint(const std::string& tag) override;
  Result<EchoTarget> FindEchoTarget(const std::string& config_id) override;
  int64_t PingServer(const SavedWireGuard& config) override;
  void EmitConfigs(const std::string& config_id) override;

  DedicatedSinks sinks_;
  WireGuardStoreState store_;
  WireGuardTunnels tunnels_;
  AppTunnels apps_;
  WireGuardHealth health_;
};

}  // namespace velkor::coordinator::dedicated
