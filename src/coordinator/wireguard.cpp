// The dedicated-IP feature's sinks in the coordinator.
#include "common/exceptions/exceptions.h"
#include "coordinator/coordinator.h"
#include "coordinator/dedicated/dedicated.h"
#include "coordinator/dedicated/probes.h"
#include "data/records.h"

namespace velkor::coordinator {

using common::logger::Level;

// Must run before any other method here, since they all go through dedicated_ without a check. The
// sinks capture this and reach catalog_, rules_, trackers_ and events_ only when called, so those
// must exist by the first call and outlive it.
void Coordinator::InitDedicatedIP() {
  dedicated::DedicatedSinks s;
  s.clock = &clock_;
  s.base = ctx_;
  // A path in the options wins over the default one.
  s.path = options_.wireguard_path ? *options_.wireguard_path : dedicated::WireGuardPath();
  s.profile_known = [this](std::string_view id) { return catalog_->GetProfile(id) != nullptr; };
  s.reapply_profile = [this](std::string_view id) {
    auto state = rules_->GetProfileState(id);
    // A profile without stored state has nothing to reapply and is skipped silently.
    if (!state) return;
    // The sink returns nothing, so a failure ends in the log.
    if (Error err = rules_->ApplyProfileState(state)) Log(Level::kError, "apply profile state: " + err.Text());
  };
  s.close_profile_udp = [this](std::string_view id) { return trackers_->CloseProfileUDP(id); };
  s.emit = [this](std::string_view event, std::any value) { events_->Emit(event, std::move(value)); };
  s.log = [this](Level level, std::string_view text) { Log(level, std::string(text)); };
  // Runs under the caller's context, unlike server below, which sets its own limit.
  s.resolve = [](const runtime::Context& ctx, std::string_view host) {
    return dedicated::ResolveWireGuardHost(ctx, host, {}, dedicated::SystemLookup);
  };
  s.server = [this](std::string_view host) {
    // Bounds the lookup to five seconds, measured on the coordinator's clock, and ends early when
    // ctx_ does.
    auto [ctx, cancel] = runtime::WithTimeout(ctx_, std::chrono::seconds(5), &clock_);
    auto addr = dedicated::ResolveWireGuardHost(ctx, host, {}, dedicated::SystemLookup);
    // Releases the timeout on both paths, before the result is examined.
    cancel();
    // A failed lookup is reported as an empty Server, not as an error.
    if (!addr.Ok()) return dedicated::StoreHost::Server{};
    return dedicated::StoreHost::Server{addr->String(), {}};
  };
  dedicated_ = std::make_unique<dedicated::DedicatedIP>(std::move(s));
}

Result<adapter::ProfileWireGuard> Coordinator::AddProfileWireGuard(std::string_view profile_id, std::string_view name,
                                                                   std::string_view config) {
  return dedicated_->Store().Add(profile_id, name, config);
}
Error Coordinator::RemoveWireGuardConfig(std::string_view config_id) { return dedicated_->Store().Remove(config_id); }
adapter::ProfileWireGuard Coordinator::ProfileWireGuard(std::string_view profile_id) {
  return dedicated_->Store().List(profile_id);
}
Error Coordinator::SelectProfileWireGuard(std::string_view profile_id, std::string_view config_id) {
  return dedicated_->Store().Select(profile_id, config_id);
}
Error Coordinator::SetProfileWireGuardEnabled(std::string_view profile_id, bool on) {
  return dedicated_->Store().SetEnabled(profile_id, on);
}
int64_t Coordinator::CheckWireGuard(std::string_view config_id) {
  return dedicated_->Health().Check(std::string(config_id));
}
std::map<std::string, int64_t> Coordinator::WireGuardConfigPings() { return dedicated_->Health().Pings(); }
void Coordinator::WireGuardReady() { dedicated_->Tunnels().Ready(); }
adapter::WireGuardStatus Coordinator::WireGuardStatus(std::string_view profile_id) {
  return dedicated_->Tunnels().Status(profile_id);
}
// The metadata is passed on by reference, so changes the tunnel code makes to it reach the caller.
void Coordinator::TunnelSession(std::string_view tunnel_tag, adapter::InboundContext& metadata) {
  dedicated_->Tunnels().TunnelSession(tunnel_tag, metadata);
}

}  // namespace velkor::coordinator
