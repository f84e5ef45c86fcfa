// The optimisation progress record the front end shows while a run goes
// on, the pending mark of the first data sync, and the interface names
// the record and the path pings list. The record lives behind its own
// read-write lock; every reader gets a copy.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "data/fwd.h"

namespace velkor::coordinator {

// Percent shown for a record: half for the probes, half for the
// verifications; only a complete record reaches 100. 0 for none.
int32_t computeOptimizeProgress(const data::Optimize* rec);
// Percent of one interface entry; 0 when total is 0 or less.
int32_t optimizeInterfacePercent(int32_t completed, int32_t total);
// Deep copy, or none for none.
std::shared_ptr<data::Optimize> cloneOptimize(const data::Optimize* rec);

class OptimizeProgress {
 public:
  using Record = std::shared_ptr<const data::Optimize>;

  // The record a full run shows from its start ("probe", 0 %); clears the
  // pending mark. Returns a copy.
  Record start();
  // names: the interface names (optimizeInterfaceNames), taken by the caller.
  void init(int32_t probe_total, const std::vector<std::string>& names);
  void bumpProbe(int32_t n);
  void beginVerify(int32_t n);
  void bumpVerify(int32_t n);
  void finish();

  Record get() const;         // computed copy, or none
  Record stored() const;      // the stored record as it is (never edited afterwards), or none
  void set(Record rec);

  // running: a full run goes.
  void markPending(bool running);
  void clearPending(bool running);
  bool pending() const;

 private:
  void detach();
  void recompute();

  mutable std::shared_mutex mu_;
  std::shared_ptr<data::Optimize> rec_;
  bool pending_ = false;
};

// Names of the available IPv4 then IPv6 interfaces without empty names and
// repeats; "Default" when none remain.
std::vector<std::string> optimizeInterfaceNames(const std::vector<std::string>& ipv4,
                                                const std::vector<std::string>& ipv6);
// The user's multi-internet, default and backup interfaces, then the
// optimisation names; trimmed, without "Default", empty names and repeats.
// One empty name (the system's default route) when none remain.
std::vector<std::string> pathPingInterfaceNames(const std::vector<std::string>& multi_internet,
                                                const std::string& default_interface,
                                                const std::vector<std::string>& backups,
                                                const std::vector<std::string>& optimize_names);

// IP versions a run probes for the request's `ip`: 1 → {4}, 2 → {6}, else {4, 6}.
std::vector<int> optimizeIPVersions(int ip);
// Store key of a node's route measured over one version: id + "-ipv4"/"-ipv6".
std::string nodeRouteVersionKey(const std::string& node_id, int version);
// The bare key's route: IPv6 first for `ip` 2, else IPv4; the other when missing.
std::shared_ptr<const data::NodeRoute> preferredNodeRoute(int ip, std::shared_ptr<const data::NodeRoute> v4,
                                                          std::shared_ptr<const data::NodeRoute> v6);
// Keys of the merged view tried in order for a node and an IP preference.
std::vector<std::string> nodeRouteLookupKeys(const std::string& node_id, int preference);

// One run's measured routes of a node: the IPv4 and IPv6 route, each may be none.
struct NodeRunRoutes {
  std::shared_ptr<const data::NodeRoute> v4, v6;
};
using NodeRouteView = std::map<std::string, std::shared_ptr<const data::NodeRoute>>;
// The run's routes under id + "-ipv4", id + "-ipv6" and the bare id (the
// preferred one for `ip`), then the stored entries of nodes the run did
// not probe.
NodeRouteView mergedNodeRouteView(const std::map<std::string, NodeRunRoutes>& run, int ip,
                                  const NodeRouteView& stored, const std::set<std::string>& probed);
// The first route of the view for the node and preference, with the IP
// version of its first hop (6 for an IPv6 address, else 4); none and 4
// when there is none.
std::pair<std::shared_ptr<const data::NodeRoute>, int> lookupNodeRoute(const NodeRouteView& view,
                                                                       const std::string& node_id, int preference);

}  // namespace velkor::coordinator
