// The coordinator's leg planning: where leg candidates come from (live
// probes reworked by what was learned, the relay route store, estimates
// from stored paths and entry round trips), the read-outs the tunnel asks
// for (path scores, ranked routes, entry transports), the smart starter
// with its takeover table, and the per-interface settings: default
// interface, interfaces of a profile, leg counts and the legs themselves.
// It reaches the coordinator only through LegHooks; an empty hook is an
// absent part. Keeps no state but the path index cache and the takeover
// table; every call works on what the hooks give at that moment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/coordinator.h"
#include "coordinator/latency/model.h"
#include "coordinator/legs/profileifaces.h"
#include "coordinator/legs/select.h"
#include "coordinator/optimize/probed.h"
#include "coordinator/optimize/serverlegs.h"
#include "runtime/clock.h"

namespace velkor::coordinator::legs {

template <class T>
using Ref = std::shared_ptr<const T>;
using Leg = adapter::RouteTransportLeg;
using Legs = std::vector<Leg>;

inline constexpr runtime::Duration kTakeoverLifetime = std::chrono::seconds(120);
// Route counts are the user's; legs without a path beyond this many per
// transport would only exhaust memory.
inline constexpr uint32_t kMaxEmptyStarterLegs = 64;

// Profiles whose routes the route observer has taken over from the starter.
class SmartTakeover {
 public:
  void mark(const std::string& key, runtime::MonoTime now);
  // Renews an active key only.
  void touch(const std::string& key, runtime::MonoTime now);
  // Younger than 120 s; an expired key is deleted.
  bool active(const std::string& key, runtime::MonoTime now);

 private:
  std::mutex mu_;
  std::map<std::string, runtime::MonoTime> seen_;  // under mu_
};

struct LegHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::function<Ref<data::ClientSettings>()> settings;
  // The route observer's probe snapshot; none without an observer.
  std::function<std::shared_ptr<ProbedSnapshot>()> snapshot;
  latency::Qualities* qualities = nullptr;
  // The transport learner's demotion of (interface, entry, network); 0.
  std::function<int32_t(std::string_view iface, std::string_view first_hop, std::string_view network)> penalty;
  std::function<adapter::RelayRouteMap()> relay_routes;  // none: no store
  std::function<NodeMap()> nodes;                        // none: no store
  // The estimate from the interface's entry round trips (whole ms, 0 none).
  std::function<int32_t(std::string_view iface, int32_t hop_sum, std::string_view relay_id,
                        std::string_view network, const data::NodeRoute& path)>
      entry_rtt_latency;
  std::function<adapter::RefMap<data::ProfileState>()> profile_states;  // none: no store
  std::function<Ref<data::Profile>(std::string_view id)> profile;
  // The available (verified) interfaces, IPv4 list and IPv6 list.
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()> available;
  std::function<bool(const std::string& name)> internet_down;
  std::function<std::string()> system_default_interface;
  std::function<std::vector<std::string>(std::vector<std::string>)> ordered_interfaces;
};

// Texts interface + "|" + path key found dead in one probe snapshot.
struct DeadPairs {
  std::shared_ptr<ProbedSnapshot> snap;
  bool dead(const std::string& pair) const;
  bool empty() const;
};

class LegPlanner {
 public:
  explicit LegPlanner(LegHooks hooks);

  SmartTakeover& Takeover() { return takeover_; }

  // Candidates.
  Candidates collectUnifiedCandidates(const std::string& iface);
  Candidates estimatedCandidates(const std::string& iface, const std::vector<std::string>& path_keys,
                                 const Candidates& held);
  DeadPairs deadRoutePairs();

  // Caps and profiles.
  uint32_t effectiveRouteCap(const Ref<data::ProfileState>& state, Ref<data::Profile> profile);
  Ref<data::Profile> profileForState(const Ref<data::ProfileState>& state);

  // Read-outs.
  std::optional<adapter::PathScore> PathScoreOn(const std::string& iface, std::string_view path_key,
                                                std::string_view network);
  adapter::RefList<data::NodeRoute> RankRoutesForInterface(const std::string& iface,
                                                           adapter::RefList<data::NodeRoute> routes);
  std::map<std::string, std::string> EntryTransports(const Ref<data::ProfileState>& state,
                                                     const std::vector<std::string>& path_keys);
  std::vector<std::string> pathKeysForRelayNode(const std::string& relay_id, const std::vector<std::string>& first);
  Ref<data::NodeRoute> nodeRouteByPathKey(const std::string& relay_id, const std::string& path_key);
  std::shared_ptr<const std::map<std::string, Ref<data::NodeRoute>>> relayPaths(const std::string& key,
                                                                                const Ref<data::RelayRoute>& rr);

  // The smart starter.
  bool starterCountsSet();
  std::pair<Legs, bool> starterRouteLegs(const Ref<data::ProfileState>& state, const std::string& iface,
                                         const std::vector<std::string>& path_keys, runtime::MonoTime now);
  Legs starterLegsOnInterface(const std::string& iface, const std::vector<std::string>& path_keys,
                              std::set<std::string>& used, bool spread);

  // Interfaces of a profile (ProfileInterfaces).
  std::string EffectiveProfileDefaultInterface(const Ref<data::ProfileState>& state);
  std::vector<std::string> EffectiveProfileNetworkInterfaces(const Ref<data::Profile>& profile,
                                                             const Ref<data::ProfileState>& state);

  // Leg counts.
  uint32_t defaultGlobalTcpRoutes();
  uint32_t defaultGlobalUdpRoutes();
  uint32_t clientTcpRoutesForInterface(const std::string& iface);
  uint32_t clientUdpRoutesForInterface(const std::string& iface);
  uint32_t EffectiveTcpRoutesForInterface(const Ref<data::ProfileState>& state, const std::string& iface);
  uint32_t EffectiveUdpRoutesForInterface(const Ref<data::ProfileState>& state, const std::string& iface);

  // Legs.
  Legs UnifiedRouteLegsForInterface(const Ref<data::ProfileState>& state, const std::string& iface,
                                    const std::vector<std::string>& path_keys);
  Legs smartLegsForInterface(const Ref<data::ProfileState>& state, const std::string& iface,
                             const std::vector<std::string>& path_keys);
  std::map<std::string, Legs> smartRouteLegs(uint32_t cap, const std::vector<std::string>& ifaces,
                                             const std::vector<std::string>& path_keys);
  Legs routeLegsOnInterface(uint32_t cap, const std::string& iface, const std::vector<std::string>& path_keys,
                            const std::string& network);
  Candidates withBestOnBothTransports(uint32_t cap, Candidates selected, const Candidates& all);
  Candidates padTransportLegsToCap(Candidates selected, uint32_t cap, const std::vector<std::string>& path_keys);

  // Transport switches.
  std::string PreferredTransportNetwork(const Ref<data::ProfileState>& state);
  bool RelayTransportFallbackEnabled(const Ref<data::ProfileState>& state);

 private:
  struct relayPathIndex {
    Ref<data::RelayRoute> rr;
    int n = 0;
    std::shared_ptr<const std::map<std::string, Ref<data::NodeRoute>>> byPath;
  };
  Ref<data::ClientSettings> Settings();
  int32_t Penalty(std::string_view iface, std::string_view hop, std::string_view network);
  // Live candidates of the interface kept to the given keys, then the
  // estimated ones.
  Candidates gatherCandidates(const std::string& iface, const std::vector<std::string>& path_keys);
  std::vector<std::string> fillKeys(const std::string& iface, const std::vector<std::string>& path_keys,
                                    const Candidates& candidates);

  LegHooks hooks_;
  runtime::Clock& clock_;
  SmartTakeover takeover_;
  ProfileInterfaces interfaces_;  // reads hooks_
  std::mutex idx_mu_;
  std::map<std::string, relayPathIndex> relayPathIdx_;  // under idx_mu_
};

}  // namespace velkor::coordinator::legs
