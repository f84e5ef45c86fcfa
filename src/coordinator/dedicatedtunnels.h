// The dedicated-IP WireGuard tunnels on the coordinator's side: the feature
// (coordinator/dedicated) over the coordinator's catalogue, profile states,
// relay choice, interfaces, trackers and the engine's endpoints, and the
// carrier that takes each tunnel through the relay its owner (a profile,
// an application rule or none) picks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/coordinator.h"
#include "adapter/coordinator/wireguard_tunnels.h"
#include "common/logger/logger.h"
#include "coordinator/dedicated/dedicated.h"
#include "coordinator/events.h"
#include "coordinator/interfacechoice.h"
#include "coordinator/profiles.h"
#include "coordinator/relaychoice.h"
#include "coordinator/session.h"
#include "coordinator/stores.h"
#include "coordinator/taskgroup.h"
#include "coordinator/titles.h"
#include "coordinator/versions.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

namespace legs {
class LegPlanner;
}
namespace trackers {
class Registry;
}

struct DedicatedTunnelsOptions {
  std::shared_ptr<common::logger::Logger> logger;
  // The saved configurations' file; the user's config folder when unset.
  std::optional<std::string> wireguard_path;
  // The DNS-over-HTTPS resolvers a peer's name goes to first (address,
  // path), and their roots.
  std::vector<std::pair<std::string, std::string>> doh_resolvers;
  std::vector<std::string> doh_roots;
  std::string geolocation_host;
  // The engine's packet filter and router rules of application tunnels.
  ProfileSinks profile_sinks;
  std::weak_ptr<adapter::NetworkManager> network;
};

// The WireGuard tunnels role is its own.
class DedicatedTunnels : public adapter::WireGuardTunnels {
 public:
  DedicatedTunnels(const runtime::Context& ctx, runtime::Clock& clock, Catalog& catalog, ProfileRules& rules,
                   UserData& user_data, Session& session, Versions& versions, RelayChooser& relays,
                   legs::LegPlanner& legs, std::shared_ptr<trackers::Registry> trackers, EventBus& events,
                   InterfaceChoice& interfaces, TaskGroup& tasks, DedicatedTunnelsOptions options);

  dedicated::DedicatedIP& IP() { return *ip_; }

  Result<adapter::ProfileWireGuard> AddProfileWireGuard(std::string_view profile_id, std::string_view name,
                                                        std::string_view config) override {
    return ip_->Store().Add(profile_id, name, config);
  }
  Error RemoveWireGuardConfig(std::string_view config_id) override { return ip_->Store().Remove(config_id); }
  adapter::ProfileWireGuard ProfileWireGuard(std::string_view profile_id) override {
    return ip_->Store().List(profile_id);
  }
  Error SelectProfileWireGuard(std::string_view profile_id, std::string_view config_id) override {
    return ip_->Store().Select(profile_id, config_id);
  }
  Error SetProfileWireGuardEnabled(std::string_view profile_id, bool on) override {
    return ip_->Store().SetEnabled(profile_id, on);
  }
  int64_t CheckWireGuard(std::string_view config_id) override { return ip_->Health().Check(std::string(config_id)); }
  std::map<std::string, int64_t> WireGuardConfigPings() override { return ip_->Health().Pings(); }
  void WireGuardReady() override { ip_->Tunnels().Ready(); }
  void SetAppTunnels(std::vector<adapter::AppTunnelRule> rules) { ip_->Apps().Set(rules); }
  adapter::WireGuardStatus WireGuardStatus(std::string_view profile_id) override {
    return ip_->Tunnels().Status(profile_id);
  }
  void TunnelSession(std::string_view tunnel_tag, adapter::InboundContext& metadata) {
    ip_->Tunnels().TunnelSession(tunnel_tag, metadata);
  }
  // Every tunnel closed and its tasks ended: they call back into the parts
  // this service was built over.
  void CloseAll() {
    ip_->Tunnels().CloseAll();
    ip_->Tunnels().WaitTasks();
  }

 private:
  dedicated::DedicatedSinks Sinks();
  // The relay choice for a tunnel's owner, the peer's address, and the
  // carrier following its owner's relay.
  Result<adapter::InboundContext> WireGuardRelayMetadata(const std::string& owner, const std::string& network,
                                                         const common::metadata::Socksaddr& destination);
  Result<adapter::InboundContext> AppTunnelRelayMetadata(const std::string& network,
                                                         const common::metadata::Socksaddr& destination);
  Result<common::metadata::Socksaddr> WireGuardPeerAddr(const std::string& config_text);
  void FollowWireGuardOwner(const std::string& config_id);
  void Log(common::logger::Level level, const std::string& text);

  runtime::Context ctx_;
  runtime::Clock& clock_;
  Catalog& catalog_;
  ProfileRules& rules_;
  UserData& user_data_;
  Session& session_;
  Versions& versions_;
  RelayChooser& relays_;
  legs::LegPlanner& legs_;
  std::shared_ptr<trackers::Registry> trackers_;
  EventBus& events_;
  InterfaceChoice& interfaces_;
  TaskGroup& tasks_;
  DedicatedTunnelsOptions options_;
  std::unique_ptr<dedicated::DedicatedIP> ip_;
};

}  // namespace velkor::coordinator
