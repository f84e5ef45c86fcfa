// The network and interface monitors: the watches the front end keeps open
// and which views an emit pass builds, and the rules the cards and the
// summary are built by (kind, chart ceilings, quality words, best interface
// and order, uptime, nearest servers).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "adapter/charts.h"
#include "adapter/views.h"

namespace velkor::coordinator::internet {

// "1m", "5m", "15m", "60m" as 0 to 3; none for other names.
std::optional<int> MonitorRangeIndex(std::string_view name);
std::string_view MonitorRangeName(int index);

class MonitorWatches {
 public:
  struct Detail {
    int rng = 0;
    std::string iface, lang;
    auto operator<=>(const Detail&) const = default;
  };
  // The range index when the watcher was stored, none when it was removed.
  std::optional<int> SetNetwork(const std::string& key, std::string_view range);
  std::optional<Detail> SetDetail(const std::string& key, const std::string& iface, std::string_view range,
                                  const std::string& lang);
  bool Watched();
  // One emit pass: the distinct network ranges and detail views due now
  // ("1m" every pass, the others every second pass).
  std::pair<std::vector<int>, std::vector<Detail>> Pass();

 private:
  std::mutex mu_;
  std::map<std::string, int> watchers_;      // under mu_
  std::map<std::string, Detail> details_;    // under mu_
  uint32_t ticks_ = 0;                       // under mu_
};

std::string InterfaceKind(std::string_view name, uint32_t type);
// The latency chart's ceiling over its maximum.
int32_t PingYMax(int32_t max);
// The ping quality of a card.
std::string CardPingQuality(bool no_internet, float loss, float avg, float jitter);
// Quality by latency alone (servers, game routes).
std::string LatencyQuality(int32_t ms);
// The summary over the cards (default flags already set), and the cards in
// their order: the default first, then by name.
void Summarize(adapter::NetworkMonitor& m);
// Uptime percent and timeouts over a card's latency points; -1 and 0
// without a bucket that has samples.
std::pair<float, int64_t> UptimeOf(const std::vector<int32_t>& points);
int32_t PendingBuckets(int64_t end, int64_t step, int64_t now);

// The live relay legs per interface: how many legs that are no backup run
// over it, and the nodes their entries (the path key up to its first "->")
// belong to; node_of gives "" for an address of no known node.
struct LiveLegs {
  std::map<std::string, int> counts;
  std::map<std::string, std::set<std::string>> nodes;
};
LiveLegs LiveLegsByIface(const std::vector<adapter::RelayLeg>& legs,
                         const std::function<std::string(std::string_view entry)>& node_of);

// A live leg of a relay session with its session's profile and route tag.
struct SessionLeg {
  std::string profile_id, route_tag;
  adapter::RelayLeg leg;
};
struct GameRouteSources {
  // The game's name and icon for a profile id.
  std::function<std::pair<std::string, std::string>(const std::string& profile_id)> game;
  // City and country of a node; none for a node the store does not hold.
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string& node_id)> place;
  std::function<std::string(const std::string& hop)> hop_city;
  // The relay route's ping of the path (0: none), and an entry round-trip
  // time by its key (0: none).
  std::function<int32_t(const std::string& route_tag, const std::string& path_key)> leg_ping;
  std::function<float(const std::string& key)> entry_rtt;
};
// The game routes over an interface: one per profile, route tag, network
// and path key, by game, then answered before unanswered, then by ping and
// city.
std::vector<adapter::InterfaceGameRoute> InterfaceGameRoutes(const std::string& iface,
                                                             const std::vector<SessionLeg>& legs,
                                                             const GameRouteSources& src);
// The node id of a route tag: the tag up to its last "-ipv".
std::string RouteTagNode(std::string_view tag);

struct ServerNode {
  std::string name, country, city;
};
// The nearest servers of an interface from the entry round-trip times
// ("iface|node|ipvN|network" to ms): per node the lowest, live ones first,
// then by latency and node id; at most limit (0: all).
std::vector<adapter::InterfaceServer> InterfaceServers(
    const std::string& iface, const std::map<std::string, float>& entry_rtt, const std::set<std::string>& live,
    const std::function<std::optional<ServerNode>(const std::string& node_id)>& node, size_t limit);

}  // namespace velkor::coordinator::internet
