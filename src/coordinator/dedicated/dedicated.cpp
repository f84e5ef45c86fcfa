/*
 * Joins the config store, the tunnels, the application rules and the health probes into one object
 * and links them to the rest of the program through DedicatedSinks. The store and the tunnels hold
 * this object as their host, and the methods below pass calls on to a sink, to the tunnels or to
 * the probes. A sink may be absent: each use is checked first and has a fallback.
 */
#include "coordinator/dedicated/dedicated.h"

#include "common/exceptions/exceptions.h"

namespace velkor::coordinator::dedicated {

namespace ex = common::exceptions;
using common::logger::Level;

// The parts receive pointers to this object and to each other while it is still being built, and
// Clock() already reads sinks_. So sinks_ must be initialised first, which the member order in the
// class decides, not the order of this list.
DedicatedIP::DedicatedIP(DedicatedSinks sinks)
    : sinks_(std::move(sinks)),
      store_(static_cast<StoreHost*>(this), sinks_.path),
      tunnels_(&store_, static_cast<TunnelHost*>(this)),
      apps_(&store_, &tunnels_, &app_host_),
      health_(&store_, &tunnels_, &health_host_, Clock(), sinks_.base) {}

DedicatedIP::~DedicatedIP() {
  // The tunnel tasks run the probes: they end before the probes go.
  tunnels_.CloseAll();
  tunnels_.WaitTasks();
}

// Without the sink no profile counts as known.
bool DedicatedIP::ProfileKnown(std::string_view profile_id) {
  return sinks_.profile_known && sinks_.profile_known(profile_id);
}
void DedicatedIP::ReapplyProfile(std::string_view profile_id) {
  if (sinks_.reapply_profile) sinks_.reapply_profile(profile_id);
}
int DedicatedIP::CloseProfileUDP(std::string_view profile_id) {
  return sinks_.close_profile_udp ? static_cast<int>(sinks_.close_profile_udp(profile_id)) : 0;
}
void DedicatedIP::ClaimWireGuardOwner(std::string_view profile_id) { tunnels_.Claim(profile_id); }
void DedicatedIP::StopProfileWireGuard(std::string_view user_id) { tunnels_.Stop(user_id); }
StoreHost::Server DedicatedIP::WireGuardServer(std::string_view host) {
  return sinks_.server ? sinks_.server(host) : Server{};
}
void DedicatedIP::LogInfo(std::string_view text) {
  if (sinks_.log) sinks_.log(Level::kInfo, text);
}

runtime::Clock& DedicatedIP::Clock() { return sinks_.clock ? *sinks_.clock : runtime::SystemClock(); }
Error DedicatedIP::CreateEndpoint(const std::string& tag, option::WireGuardEndpointOptions options) {
  // Here a missing sink is an error, so a caller cannot take an endpoint for created when nothing
  // was.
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
std::shared_ptr<common::network::Dialer> DedicatedIP::Upstream(std::string_view config_id) {
  // Null when there is no sink to supply a dialer.
  return sinks_.upstream ? sinks_.upstream(config_id) : nullptr;
}
void DedicatedIP::EmitStatus(const adapter::WireGuardStatus& status) {
  if (sinks_.emit) sinks_.emit("wireguard-status", status);
}
void DedicatedIP::FollowOwner(std::string_view config_id) {
  if (sinks_.follow_owner) sinks_.follow_owner(config_id);
}
void DedicatedIP::ProbeLoop(const runtime::Context& ctx, std::string_view config_id, std::string_view tag) {
  // The copies keep both strings valid for the whole run of the loop, whatever happens to the text
  // behind the views.
  health_.ProbeLoop(ctx, std::string(config_id), std::string(tag));
}
void DedicatedIP::LogDebug(std::string_view text) {
  if (sinks_.log) sinks_.log(Level::kDebug, text);
}

}  // namespace velkor::coordinator::dedicated
