// The geographic and temporal rules of the relay choice: relays roughly on
// the way from the user to the destination, the sticky pick of a profile
// and network for 10 minutes, the recovery of a location selection whose
// relays are not ready, the correction of UDP flows on far relays, and the
// log lines that say why relays of the destination's country were not
// used. Reads the coordinator through RelayGeoSources; keeps only the
// sticky picks (and the process-wide note limiter).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound.h"
#include "coordinator/relaychoice.h"
#include "coordinator/routepolicy.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kStickyFor = std::chrono::seconds(600);
inline constexpr runtime::Duration kRecoveryRefreshLimit = std::chrono::seconds(2);
inline constexpr size_t kRecoveryRefreshes = 3;
inline constexpr runtime::Duration kUDPCorrectionEvery = std::chrono::seconds(10);
inline constexpr runtime::Duration kRelayNoteGap = std::chrono::seconds(60);

struct GeoPoint {
  bool known = false;
  double lat = 0, lon = 0;
};

// via - direct <= max(0.25 x direct, 800 km); NaN is off the way.
bool relayOnTheWay(const GeoPoint& user, const GeoPoint& relay, const GeoPoint& destination);
// Absent entries dropped, nodes at (0, 0) kept untested, input order kept.
NodeList filterRelaysOnTheWay(const NodeList& nodes, const GeoPoint& user, const GeoPoint& destination);
// Whether a relay choice note for the key may be written now (once a
// minute per key, process-wide).
bool explainRelayDue(const std::string& key, runtime::MonoTime now);

// One pick per profile and network; a pick older than 600 s is absent.
class stickyRelays {
 public:
  std::string last(const std::string& key, runtime::WallTime now);
  void note(const std::string& key, std::string node_id, runtime::WallTime now);

 private:
  struct stickyRelayPick {
    std::string nodeID;
    runtime::WallTime at{};
  };
  std::mutex mu_;
  std::map<std::string, stickyRelayPick> picks_;  // under mu_
};

// One tracked connection as the correction sees it.
struct TrackedFlow {
  std::string network;
  adapter::Ref<data::Node> node;
  Socksaddr destination;
  std::string inbound, inbound_type, outbound;
  adapter::Ref<data::ProfileState> state;
  adapter::Ref<data::Profile> profile;
  std::function<void()> close;
};

struct RelayGeoSources {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<common::logger::Logger> logger;
  RelayChooser* chooser = nullptr;
  RoutePolicy* policy = nullptr;
  std::function<NodeList()> nodes;  // the catalogue, in its walk order
  std::function<adapter::Ref<data::ClientInfo>()> client_info;
  std::function<std::shared_ptr<geoip::Reader>()> country_reader;
  std::function<bool()> has_router;
  // The stored route (all paths) under a relay route key.
  std::function<adapter::Ref<data::RelayRoute>(std::string_view key)> stored_route;
  // The store key of a relay for a destination and network.
  std::function<std::string(std::string_view relay_id, const Socksaddr& destination, std::string_view network)>
      store_key;
  std::function<bool(std::string_view route_key)> relay_route_unavailable;
  // The recovery's re-measurement of one relay (never waited for).
  std::function<void(const std::string& relay_id, runtime::Duration limit)> recover_relay;
  std::function<void(std::function<void()>)> spawn;  // inline when empty
  // One warning per key per 10 s (with the suppressed count).
  std::function<void(const std::string& key, std::string line)> warn_limited;
  // The city mode position of the node in the state's selection.
  std::function<int(const data::Node& node, const data::ProfileState& state)> preview_selection_rank;
  std::function<void(const std::function<void(const TrackedFlow&)>& visit)> each_flow;
};

class RelayGeo {
 public:
  explicit RelayGeo(RelayGeoSources sources);

  GeoPoint userGeo();
  GeoPoint destinationGeo(const Socksaddr& destination);
  GeoPoint addrGeo(const common::netip::Addr& address);
  // The heading of one chain enumeration: the user's position and home country.
  ChainHeading chainHeading();

  NodeList keepRelaysOnTheWay(NodeList candidates, const Socksaddr& destination);
  adapter::Ref<data::Node> keepRecentRelay(const std::string& profile_id, const Socksaddr& destination,
                                           const std::string& network, const NodeList& candidates,
                                           adapter::Ref<data::Node> chosen,
                                           const adapter::Ref<data::ProfileState>& state);
  NodeList recoverSelectionRelays(const Socksaddr& destination, const std::string& network,
                                  const adapter::Ref<data::ProfileState>& state,
                                  const adapter::Ref<data::Profile>& profile);
  NodeList selectionRelays(const Socksaddr& destination, const adapter::Ref<data::ProfileState>& state,
                           const adapter::Ref<data::Profile>& profile);
  std::string selectionRelaysUnready(const NodeList& relays, const std::string& network,
                                     const adapter::Ref<data::ProfileState>& state,
                                     const adapter::Ref<data::Profile>& profile, const Socksaddr& destination);
  std::string selectionRelayUnready(const data::Node& relay, const std::string& network,
                                    const adapter::Ref<data::ProfileState>& state,
                                    const adapter::Ref<data::Profile>& profile, const Socksaddr& destination);

  void correctUDPRelays();
  adapter::Ref<data::Node> properRelayFor(const adapter::Ref<data::Node>& current, const Socksaddr& destination,
                                          const adapter::Ref<data::ProfileState>& state, const std::string& network,
                                          const adapter::Ref<data::Profile>& profile);

  void logSkippedNearRelays(const NodeList& candidates, const adapter::Ref<data::Node>& chosen,
                            const std::string& network, const adapter::Ref<data::ProfileState>& state,
                            const adapter::Ref<data::Profile>& profile, const Socksaddr& destination);
  std::string relayRouteRejection(const data::Node& node, const Socksaddr& destination,
                                  const adapter::Ref<data::ProfileState>& state, const std::string& network);
  void explainRelayChoice(const adapter::Ref<data::Node>& chosen, const NodeList& candidates,
                          const std::string& network, const adapter::Ref<data::ProfileState>& state,
                          const adapter::Ref<data::Profile>& profile, const Socksaddr& destination, bool selection);

 private:
  // The relay's best latency for stickiness; none without a usable path.
  std::optional<int32_t> stickyLatency(const data::Node& node, const Socksaddr& destination,
                                       const std::string& network, const adapter::Ref<data::ProfileState>& state);
  std::string destinationCountry(const Socksaddr& destination);
  void log(common::logger::Level level, std::string text);

  RelayGeoSources src_;
  runtime::Clock& clock_;
  stickyRelays recent_;
};

}  // namespace velkor::coordinator
