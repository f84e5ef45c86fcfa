// What the recording fakes of the coordinator's roles share: the table a
// test writes their answers in, and the record of every call they answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "data/coordinator.h"

namespace velkor::adapter::testing {

// One answered call: the operation's name and its arguments as text, in
// order (UUIDs canonical, addresses "host:port", lists joined with ",",
// absent records as "<nil>").
struct FakeCall {
  std::string name;
  std::vector<std::string> args;
};

// What the fakes answer. Tests write it with FakeBook::Script or set fields
// before handing the fakes out.
struct FakeTable {
  // Relay routes by store tag; GetRelayRoute looks up RelayRouteStoreTag.
  std::map<std::string, Ref<data::RelayRoute>> relay_routes;
  // RelayRouteStoreTag: this function when set, else "id-ipv4-net"/"id-ipv6-net".
  std::function<std::string(std::string_view, const Socksaddr&, std::string_view)> store_tag;
  Ref<data::CredentialsPayload> credentials;
  Ref<data::ServerVersion> server_version;
  std::map<std::string, Ref<data::ProfileState>> profile_states;

  // Interfaces.
  std::string default_interface;                                  // EffectiveProfileDefaultInterface
  std::map<std::string, std::string> profile_interface;           // ProfileConnectionInterface by profile id
  std::map<std::string, std::vector<std::string>> profile_interfaces;  // EffectiveProfileNetworkInterfaces
  // FilterRelayReadyInterfaces keeps these; all when unset.
  std::optional<std::vector<std::string>> relay_ready;
  std::map<std::string, uint32_t> tcp_routes;                     // by interface ("" = unnamed)
  std::map<std::string, uint32_t> udp_routes;
  std::set<std::string> internet_fault;
  std::vector<common::control::Interface> available;
  bool gaming_priority = false;
  bool transport_fallback = false;
  bool allow_local_routes = true;
  std::map<std::string, uint64_t> replan_generation;  // by profile id, or "profile|iface"

  // Relay selection. NextRelay pops the front answer (false when empty);
  // next_relay_routes, when not empty, gives the metadata its new relay route
  // with each true answer.
  std::vector<bool> next_relay;
  std::vector<Ref<data::RelayRoute>> next_relay_routes;
  Error reject;  // RejectConnection; "rejected by Velkor: no server can carry this connection" when unset
  Ref<data::Node> dns_node;             // FindBestNodeForDNS sets these (and server_version) when dns_node is set
  Ref<data::RelayRoute> dns_relay_route;
  // FilterDomesticRoutes; the routes unchanged when unset.
  std::function<RefList<data::NodeRoute>(RefList<data::NodeRoute>, Ref<data::ProfileState>, const Socksaddr&)>
      domestic_filter;
  // RankRoutesForInterface; the routes unchanged when unset.
  std::function<RefList<data::NodeRoute>(std::string_view, RefList<data::NodeRoute>)> rank;
  // UnifiedRouteLegsForInterface by interface; none when absent.
  std::map<std::string, std::vector<RouteTransportLeg>> unified_legs;

  // Optional contracts' answers.
  std::map<std::string, PathScore> scores;     // key "iface|path|transport"
  std::set<std::string> demoted;               // same key
  std::map<std::string, std::string> move_targets;  // same key
  std::function<RefList<data::NodeRoute>(std::string_view, std::string_view, RefList<data::NodeRoute>)> dead_filter;
  std::optional<int32_t> best_internet_ping;
  bool retry_interface_optimize = false;
  Ref<option::VelkorProtocol> protocol_settings;
  std::string offline_cache;
};

// The table and the record, under one lock; the fakes of one coordinator
// share one book, so a test reads their calls in the order they came.
class FakeBook {
 public:
  // Changes the table under the lock.
  void Script(const std::function<void(FakeTable&)>& change);
  FakeTable Table() const;

  void Record(std::string name, std::vector<std::string> args);
  std::vector<FakeCall> Calls() const;
  std::vector<FakeCall> Calls(std::string_view name) const;
  size_t Count(std::string_view name) const;
  std::vector<FakeCall> Take();

 private:
  mutable std::mutex mu_;
  FakeTable table_;
  std::vector<FakeCall> calls_;
};

// How the fakes write arguments.
std::string ArgText(const Ref<data::ProfileState>& state);
std::string ArgText(const Ref<data::Profile>& profile);
std::string ArgText(const std::vector<std::string>& list);
std::string ArgText(const RefList<data::NodeRoute>& routes);
// The table's key of a path: "iface|path|transport".
std::string PathKey(std::string_view iface, std::string_view path, std::string_view transport);

// Text of a route's hops joined with "->", for assertions.
std::string HopText(const data::NodeRoute& route);
// A node route through the given hop IPs.
data::NodeRoute MakeNodeRoute(std::vector<std::string> hop_ips, bool udp = true, bool tcp = true);
// A relay route with the given tag and routes.
Ref<data::RelayRoute> MakeRelayRoute(std::string tag, std::vector<data::NodeRoute> routes, std::string addr = "");

}  // namespace velkor::adapter::testing
