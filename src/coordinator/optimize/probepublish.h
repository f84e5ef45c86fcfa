// Probe publishing: live probe results carried into the stored relay routes
// and to the user interface without flooding either. Patches are stored at
// once and published at most once a second per relay; paths probed on
// demand are folded into every stored relay route that holds them.
//
// mu_ guards pending_ and last_; stores and publications happen outside it.
// A delayed publication runs on a task started by a one-shot timer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/charts/store.h"
#include "coordinator/optimize/probing.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

using RelayRoutePtr = std::shared_ptr<const data::RelayRoute>;
using RelayRoutePatch = std::map<std::string, RelayRoutePtr>;

inline constexpr runtime::Duration kProbePublishEvery = std::chrono::seconds(1);
inline constexpr runtime::Duration kProbeNodeRoutesLimit = std::chrono::seconds(6);

struct PublishHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  // The relay route store.
  std::function<void(const std::string& key, RelayRoutePtr record)> store;
  std::function<RelayRoutePtr(std::string_view key)> load;
  std::function<RelayRoutePatch()> relay_routes;
  // The server route table's filter of a relay's record; as given when empty.
  std::function<RelayRoutePtr(std::string_view relay, RelayRoutePtr record)> allowed_relay_route;
  // Filters, stores, notifies and emits "relay-routes" (not rate-limited).
  std::function<void(const RelayRoutePatch& patch)> publish_relay_route_patch;
  // The route observer's: a probe slot folded into a path, the watched route
  // keys of a relay and an immediate probe of one.
  std::function<void(data::NodeRoute* path, const charts::ProbedRouteSlot& slot)> apply_probe_slot;
  std::function<std::vector<std::string>(std::string_view relay)> active_relay_tags;
  std::function<void(std::string_view route_key)> force_probe_route;
  // The owner behind these hooks, held for a delayed publish's task: the
  // task may outlast every other holder, and the owner must not go in the
  // middle of it. No owner left: the task does nothing.
  std::function<std::shared_ptr<void>()> hold_owner;
};

class ProbePublisher : public std::enable_shared_from_this<ProbePublisher> {
 public:
  // prober verifies the paths of ProbeNodeRoutes; it outlives the publisher.
  ProbePublisher(PublishHooks hooks, EntryProber* prober);

  void publishProbePatch(const std::string& relay, const RelayRoutePatch& patch);
  void flushProbePatch(const std::string& relay);
  std::vector<std::shared_ptr<const data::NodeRoute>> ProbeNodeRoutes(
      const std::vector<std::shared_ptr<const data::NodeRoute>>& paths, std::string_view iface);
  void applyProbedNodeRoutesToCache(const std::map<std::string, std::shared_ptr<const data::NodeRoute>>& probed,
                                    std::string_view iface);
  void ForceProbeRelay(std::string_view relay);
  int RunningTasks() const { return tasks_.load(); }

 private:
  void Publish(const RelayRoutePatch& patch);

  PublishHooks hooks_;
  EntryProber* prober_;
  runtime::Clock& clock_;
  std::atomic<int> tasks_{0};
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> pending_;
  std::map<std::string, runtime::MonoTime> last_;
};

}  // namespace velkor::coordinator
