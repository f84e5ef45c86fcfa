// The multi-leg topology the interface checks run in: the client's eth0 and
// wlan0 reach one relay namespace through bridges of 10 ms and 25 ms each
// way, and the relay's kernel answers the "resolvers" on its loopback over
// both families (the same lab as coordinator_internet_netns builds). The
// including target links velkor_tools_impair.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/control/finder.h"
#include "dialer/testing_fakes.h"
#include "common/uuid/uuid.h"
#include "coordinator/coordinator.h"
#include "data/records.h"
#include "impair/legs.h"
#include "netns/netns.h"

namespace velkor::coordinator::testing {

inline constexpr const char* kLabResolver4 = "10.76.9.53";
inline constexpr const char* kLabResolver6 = "fd76:9::53";

// Routes to the resolvers over leg k, in the client (a link set down loses
// them).
inline bool LabResolverRoutes(const tools::impair::LegTopology& t, size_t k) {
  std::string ip = "ip -n " + t.ClientNs() + " ", dev = " dev " + t.LegName(k),
              metric = " metric " + std::to_string(10 + 10 * k);
  return tools::netns::Sh(ip + "route replace " + kLabResolver4 + "/32 via " + t.RelayAddr(k, false) + dev + metric) &&
         tools::netns::Sh(ip + "-6 route replace " + kLabResolver6 + "/128 via " + t.RelayAddr(k, true) + dev + metric);
}

// The topology with the resolvers on the relay's loopback and routed over
// both legs; prefix: at most 6 characters.
inline Result<std::unique_ptr<tools::impair::LegTopology>> MakeInternetLab(const std::string& prefix) {
  auto t = tools::impair::LegTopology::Create(tools::impair::TwoUplinks(prefix));
  if (!t.Ok()) return t.Err();
  auto& topo = **t;
  std::string relay = "ip netns exec " + topo.RelayNs(0) + " ";
  if (!tools::netns::Sh(relay + "ip addr add " + kLabResolver4 + "/32 dev lo") ||
      !tools::netns::Sh(relay + "ip -6 addr add " + std::string(kLabResolver6) + "/128 dev lo"))
    return common::exceptions::New("resolver addresses");
  for (size_t k = 0; k < topo.Legs(); k++)
    if (!LabResolverRoutes(topo, k)) return common::exceptions::New("resolver routes over ", topo.LegName(k));
  return std::move(*t);
}

// The coordinator's options for the lab, with the interface checks on and the
// lab's resolvers as the only ping target. Made inside the client's namespace
// (the finder reads its interfaces).
inline CoordinatorOptions LabCoordinatorOptions(std::shared_ptr<dialer::testing::FakeNetworkManager> network) {
  CoordinatorOptions o;
  o.startup_out = nullptr;
  o.hardware_root = "/nonexistent";
  o.stats_path = std::string();
  o.network = std::move(network);
  o.internet_checks = true;
  o.ping_target_presets = internet::PingTargetPresets{{"lab", kLabResolver4, kLabResolver6}};
  // The uplinks are veths: they are taken for the machine's adapters;
  // everything else is judged by the system's tables.
  o.adapter_info = [](int index, const std::string& name) {
    auto a = internet::LookupAdapterInfo(index, name);
    if (name == "eth0" || name == "wlan0") a.hardware = true;
    return a;
  };
  return o;
}

// A multipath profile with a relay route session of the tunnel's client: the
// session is live, so an uplink that comes back warms up its routes. cb gets
// the route updates and, with null, each request to re-plan.
inline void RegisterLabMultipathSession(Coordinator& c, const std::string& profile_id,
                                        std::function<void(adapter::Ref<data::RelayRoute>)> cb) {
  // Its state as the account's saved one (the lab has no server to save a
  // new one with): the re-plans walk the profile states.
  auto title = std::make_shared<data::TitleState>();
  title->set_titleid("lab-title");
  title->set_active(true);
  c.Parts().user_data->SetTitleState(title);
  auto state = std::make_shared<data::ProfileState>();
  state->set_titleid("lab-title");
  state->set_profileid(profile_id);
  (void)c.Parts().user_data->SetProfileOwn(state);
  data::Profile profile;
  profile.set_id(profile_id);
  profile.set_title_id("lab-title");
  profile.set_flags(data::PROFILE_MULTIPATH);
  data::SMCMessage m;
  m.set_type(data::BROADCAST_PROFILE_UPDATE);
  m.set_success(true);
  m.set_payload(profile.SerializeAsString());
  (void)c.Parts().catalog->HandleProfileUpdate(m);
  c.Selection().RegisterRelayRouteSession("relay-1", profile_id, common::uuid::NewV4(), std::move(cb));
}

}  // namespace velkor::coordinator::testing
