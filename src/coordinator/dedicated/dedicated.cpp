#include "coordinator/dedicated/dedicated.h"

#include "common/exceptions/exceptions.h"

namespace velkor::coordinator::dedicated {

namespace ex = common::exceptions;
using common::logger::Level;

DedicatedIP::DedicatedIP(DedicatedSinks sinks)
    : sinks_(std::move(sinks)),
      store_(static_cast<StoreHost*>(this), sinks_.path),
      tunnels_(&store_, static_cast<TunnelHost*>(this)),
      apps_(&store_, &tunnels_, static_cast<AppTunnelHost*>(this)),
      health_(&store_, &tunnels_, static_cast<HealthHost*>(this), Clock(), sinks_.base) {}

DedicatedIP::~DedicatedIP() {
  // The tunnel tasks run the probes: they end before the probes go.
  tunnels_.CloseAll();
  tunnels_.WaitTasks();
}

bool DedicatedIP::ProfileKnown(std::string_view id) { return sinks_.profile_known && sinks_.profile_known(id); }
void DedicatedIP::ReapplyProfile(std::string_view id) {
  if (sinks_.reapply_profile) sinks_.reapply_profile(id);
}
int DedicatedIP::CloseProfileUDP(std::string_view id) {
  return sinks_.close_profile_udp ? static_cast<int>(sinks_.close_profile_udp(id)) : 0;
}
void DedicatedIP::ClaimWireGuardOwner(std::string_view id) { tunnels_.Claim(id); }
void DedicatedIP::StopProfileWireGuard(std::string_view id) { tunnels_.Stop(id); }
StoreHost::Server DedicatedIP::WireGuardServer(std::string_view host) {
  return sinks_.server ? sinks_.server(host) : Server{};
}
void DedicatedIP::LogInfo(std::string_view text) {
  if (sinks_.log) sinks_.log(Level::kInfo, text);
}

runtime::Clock& DedicatedIP::Clock() { return sinks_.clock ? *sinks_.clock : runtime::SystemClock(); }
Error DedicatedIP::CreateEndpoint(const std::string& tag, option::WireGuardEndpointOptions options) {
  if (!sinks_.create_endpoint) return ex::New("WireGuard is not available");
  return sinks_.create_endpoint(tag, std::move(options));
}
bool DedicatedIP::HasEndpoint(const std::string& tag) { return sinks_.has_endpoint && sinks_.has_endpoint(tag); }
void DedicatedIP::RemoveEndpoint(const std::string& tag) {
  if (sinks_.remove_endpoint) sinks_.remove_endpoint(tag);
}
Result<common::netip::Addr> DedicatedIP::ResolveHost(const runtime::Context& ctx, std::string_view host) {
  if (sinks_.resolve) return sinks_.resolve(ctx, host);
  return ResolveWireGuardHost(ctx, host, {}, nullptr);
}
std::shared_ptr<common::network::Dialer> DedicatedIP::Upstream(std::string_view id) {
  return sinks_.upstream ? sinks_.upstream(id) : nullptr;
}
void DedicatedIP::EmitStatus(const adapter::WireGuardStatus& status) {
  if (sinks_.emit) sinks_.emit("wireguard-status", status);
}
void DedicatedIP::FollowOwner(std::string_view id) {
  if (sinks_.follow_owner) sinks_.follow_owner(id);
}
void DedicatedIP::ProbeLoop(const runtime::Context& ctx, std::string_view id, std::string_view tag) {
  health_.ProbeLoop(ctx, std::string(id), std::string(tag));
}
void DedicatedIP::LogDebug(std::string_view text) {
  if (sinks_.log) sinks_.log(Level::kDebug, text);
}

bool DedicatedIP::HasPacketFilter() { return sinks_.packet_filter && sinks_.packet_filter() != nullptr; }
void DedicatedIP::SetFilterRule(const AppRouterRule& rule) {
  if (sinks_.set_filter_rule) sinks_.set_filter_rule(rule);
}
void DedicatedIP::RemoveFilterRule(const std::string& tag) {
  if (sinks_.remove_filter_rule) sinks_.remove_filter_rule(tag);
}
Error DedicatedIP::UpsertRouterRule(const AppRouterRule& rule) {
  if (!sinks_.upsert_router_rule) return ex::New("no router");
  return sinks_.upsert_router_rule(rule);
}
void DedicatedIP::RemoveRouterRule(const std::string& tag) {
  if (sinks_.remove_router_rule) sinks_.remove_router_rule(tag);
}
void DedicatedIP::LogError(std::string_view text) {
  if (sinks_.log) sinks_.log(Level::kError, text);
}

std::shared_ptr<ProbeEndpoint> DedicatedIP::Endpoint(const std::string& tag) {
  return sinks_.probe_endpoint ? sinks_.probe_endpoint(tag) : nullptr;
}
Result<HealthHost::EchoTarget> DedicatedIP::FindEchoTarget(const std::string& id) {
  if (!sinks_.echo_target) return ex::New("no relay");
  return sinks_.echo_target(id);
}
int64_t DedicatedIP::PingServer(const SavedWireGuard& config) {
  return sinks_.ping_server ? sinks_.ping_server(config) : 0;
}
void DedicatedIP::EmitConfigs(const std::string& id) {
  if (sinks_.emit) sinks_.emit("wireguard-configs", id);
}

}  // namespace velkor::coordinator::dedicated
