// The interface entry-RTT cache: the latest measured round trip to each
// entry server per interface, node, IP version and transport. Filled by the
// entry probes of the optimisation runs and interface runs and by live probe
// results; emptied at the start of each full run. Values are ms, above 0.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/charts/store.h"
#include "coordinator/optimize/serverlegs.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

using charts::ProbedRouteSlot;

// interface|node|ipv4 or ipv6|udp, tcp or icmp; none when the trimmed
// interface or node is empty. Unknown versions are "ipv4", transports "udp".
std::optional<std::string> ifaceEntryRTTKey(std::string_view iface, std::string_view node_id, std::string_view version,
                                            std::string_view transport);

// The node whose ipv4 (for an IPv4 or mapped address) or ipv6 is the
// address, with "ipv4"/"ipv6"; the first in the walk wins. No match: an
// empty id with the version; not an address: two empty texts.
std::pair<std::string, std::string> nodeIDAndVersionForIP(std::string_view address, const NodeMap& nodes);

class IfaceEntryRTT {
 public:
  void Store(std::string_view iface, std::string_view node_id, std::string_view version, std::string_view transport,
             float ms);
  float Lookup(std::string_view iface, std::string_view node_id, std::string_view version,
               std::string_view transport);
  void Clear();
  // Empty when the cache is.
  std::map<std::string, float> Snapshot();
  // The fastest interface for the transport, else over any transport; ties
  // go to the name that sorts lower.
  std::string FastestIfaceTo(std::string_view node_id, std::string_view version, std::string_view transport);

 private:
  std::shared_mutex mu_;
  std::map<std::string, float> entries_;
};

// The interface fastest to a route's entry (its first hop's node).
std::string estimateIface(IfaceEntryRTT& cache, const data::NodeRoute* route, std::string_view transport,
                          const NodeMap& nodes);

struct IngestHooks {
  std::function<NodeMap()> nodes;
  std::function<void(std::string_view node_id, std::string_view version)> mark_node_measured;
  // An entry-node ping to the statistics collector.
  std::function<void(std::string_view iface, std::string_view node_id, std::string_view version,
                     std::string_view network, float ms, runtime::WallTime at)>
      edge_ping;
  std::function<void(std::string_view event, std::map<std::string, float> snapshot)> emit;
  runtime::Clock* clock = nullptr;
};

// Live probe results of one watched relay route into the cache: a one-hop
// path stores its entry node's time, and every path stores the whole
// path's time as the relay's entry time over that interface.
void ingestProbeSlotsIntoIfaceEntryRTT(IfaceEntryRTT& cache, std::string_view relay_key,
                                       const std::vector<ProbedRouteSlot>& slots, const IngestHooks& hooks);

}  // namespace velkor::coordinator
