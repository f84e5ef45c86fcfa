// What the chart views read of the rest of the coordinator. Every hook may be
// empty: the part behind it is absent and the views answer its neutral value
// (no record, 0 ms, an empty list, false).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/charts.h"
#include "common/uuid/uuid.h"
#include "coordinator/charts/store.h"
#include "data/fwd.h"
#include "runtime/clock.h"

namespace velkor::coordinator::views {

template <class T>
using Ref = std::shared_ptr<const T>;

// One live connection of a profile, from its tracker record.
struct ProfileConn {
  std::string id;
  common::uuid::UUID connID;
  int64_t start = 0;  // Unix ms
  int64_t usage = 0;
  int64_t speed = 0;
  float latency = 0;
  std::string network;  // "udp" or "tcp"
  int ipVersion = 0;
  std::string server;
  Ref<data::RelayRoute> relay;
  bool RelayCarried() const;
};

// One target of a probe round, and the round's function: completed slots
// now, the rest handed to late when they complete (late runs after the call
// has returned and its caller recorded the late keys).
struct ProbeTarget {
  std::string pathKey;
  Ref<data::NodeRoute> route;
  int64_t slot = 0;
  std::string network;
  std::string iface;
  int lane = 0;
  bool alt = false;
};
std::string ProbeTargetKey(const ProbeTarget& t);
struct ProbeRoundResult {
  std::vector<charts::ProbedRouteSlot> done;
  std::vector<ProbeTarget> late;
};
// A prober's own probe client pool: opaque to the views, closed when the
// prober goes.
struct ProbePool {
  virtual ~ProbePool() = default;
  virtual void CloseAll() = 0;
};
using LateHandler = std::function<void(std::vector<charts::ProbedRouteSlot> slots)>;
using ProbeRoundFunc = std::function<ProbeRoundResult(ProbePool* pool, const std::string& label,
                                                      const std::vector<ProbeTarget>& targets,
                                                      runtime::Duration deadline, int pings, int parallel,
                                                      runtime::Duration soft_wait, LateHandler late)>;

struct ViewHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null

  // Stores.
  std::function<Ref<data::Profile>(std::string_view id)> profile;
  std::function<Ref<data::ProfileState>(std::string_view profile_id)> profile_state;
  std::function<Ref<data::Title>(std::string_view id)> title;
  std::function<std::vector<ProfileConn>(std::string_view profile_id)> profile_connections;
  // Every tracked connection's (profile id, relay route tag), for the games
  // of a location.
  std::function<void(const std::function<void(std::string_view profile_id, std::string_view tag)>&)>
      each_tracked_route;
  // Every known node, in the store's order.
  std::function<std::vector<Ref<data::Node>>()> nodes;
  std::function<Ref<data::Node>(std::string_view id)> node;
  // The node owning an address and "ipv4"/"ipv6" (an empty id: none).
  std::function<std::pair<std::string, std::string>(std::string_view ip)> node_for_ip;
  // The relay catalogue's nodes (relay role) in the directory's order.
  std::function<std::vector<Ref<data::Node>>()> relay_catalog;
  std::function<Ref<data::RelayRoute>(std::string_view key)> relay_route;

  // Relay selection and the server directory.
  std::function<uint32_t(const data::ProfileState* state, const data::Profile* profile)> default_route_cap;
  std::function<bool(const data::Node& node, const data::ProfileState* state, const data::Profile* profile)>
      relay_selection;  // selection and rejection of the relay filter
  std::function<int(const data::Node& node, const data::ProfileState& state)> preview_selection_rank;
  std::function<std::string(const data::Node& node)> city_key;  // lower-cased localised city key
  std::function<std::string()> home_country;                    // empty: not known
  std::function<bool(const data::ProfileState* state)> allow_local_routes;
  std::function<Ref<data::NodeRoute>(std::string_view relay_id, std::string_view path_key)> node_route_by_path_key;
  std::function<std::string(const data::Node& node)> node_status;
  std::function<std::shared_ptr<adapter::ServerCityDetails>(std::string_view key, std::string_view lang)>
      city_details;

  // Latency model.
  std::function<float(std::string_view iface, std::string_view node, std::string_view version,
                      std::string_view transport)>
      entry_rtt;
  std::function<int32_t(std::string_view from, std::string_view to)> server_leg_ping;
  std::function<int32_t(int32_t avg, int32_t min, int32_t max, float jitter, float loss)> score;
  std::function<std::vector<Ref<data::NodeRoute>>(const std::vector<Ref<data::NodeRoute>>& routes,
                                                  std::string_view iface)>
      probe_node_routes;
  std::function<void(std::string_view relay_id)> force_probe_relay;

  // Route observer and interfaces.
  std::function<bool()> observer_running;
  std::function<bool(std::string_view tag, std::string_view iface, std::string_view network,
                     std::string_view path_key, int64_t now)>
      protocol_probe_fresh;
  std::function<std::string(std::string_view iface)> lagging_transport;
  std::function<std::vector<std::string>(const data::Profile* profile, const data::ProfileState* state)>
      effective_interfaces;
  std::function<std::string()> default_interface;
  std::function<std::vector<std::string>(std::vector<std::string> names)> present_interfaces;
  std::function<std::vector<std::string>()> probed_interfaces;
  std::function<bool(std::string_view iface)> internet_down;
  ProbeRoundFunc probe_round;
  std::function<std::unique_ptr<ProbePool>()> new_probe_pool;

  // Events and the connection traffic sampler.
  std::function<bool(std::string_view name)> emit_due;
  std::function<void(std::string_view name, std::any value)> emit;
  std::function<void(int64_t now)> sample_conn_traffic;
};

// Effective route cap of a state and profile (1 for prevent-disconnect
// without multipath, else the state's route connections, else the default),
// clamped to 1..4.
int ProfileRouteCap(const ViewHooks& hooks, const data::ProfileState* state, const data::Profile* profile);

}  // namespace velkor::coordinator::views
