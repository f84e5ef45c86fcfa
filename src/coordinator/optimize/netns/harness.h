// The wiring of a real entry prober and optimisation run inside the
// client namespace of the two-uplink topology (the namespace test and the
// benchmark share it): interfaces from the namespace's own finder, the
// entry-RTT cache, and a run whose stores keep routes in memory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/optimize/entryrtt.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/run.h"

namespace velkor::coordinator::testing {

// The named interfaces as the finder sees them now (call inside the
// namespace); the missing ones are left out.
inline std::vector<common::control::Interface> NamedInterfaces(common::control::InterfaceFinder& finder,
                                                                const std::vector<std::string>& names) {
  std::vector<common::control::Interface> out;
  for (const auto& n : names)
    if (auto i = finder.ByName(n); i.Ok()) out.push_back(*i);
  return out;
}

// Probe hooks over *ifaces and *finder, storing into *cache; the pointees
// outlive the prober.
inline ProbeHooks InterfaceProbeHooks(const std::vector<common::control::Interface>* ifaces,
                                      const std::shared_ptr<common::control::InterfaceFinder>* finder,
                                      IfaceEntryRTT* cache) {
  ProbeHooks h;
  h.available_interfaces = [ifaces](bool) { return *ifaces; };
  h.lookup_usable_interface = [ifaces](std::string_view name) -> std::optional<common::control::Interface> {
    for (const auto& i : *ifaces)
      if (i.Name == name) return i;
    return std::nullopt;
  };
  h.interface_finder = [finder] { return *finder; };
  h.store_entry_rtt = [cache](std::string_view i, std::string_view n, std::string_view v, std::string_view t,
                              float ms) { cache->Store(i, n, v, t, ms); };
  return h;
}

// The committed relay routes of a run, by key.
struct RunStore {
  std::mutex mu;
  std::map<std::string, RelayRoutePtr> routes;  // under mu
};

// A run over the prober and the cache for the given nodes and server
// routes, committing into *store; every pointee outlives the runner and
// its tasks. Events, clearing and the rest stay at their defaults.
inline RunHooks ProberRunHooks(EntryProber* prober, IfaceEntryRTT* cache, const NodeMap* nodes,
                               const RouteTable* table, RunStore* store, OptimizeProgress* progress,
                               chainFailures* fails) {
  RunHooks h;
  h.progress = progress;
  h.nodes = [nodes] { return *nodes; };
  h.server_routes = [table] { return *table; };
  h.optimize_route = [prober](const runtime::Context& ctx, const data::OptimizeRequest& r, const data::Node& n) {
    return prober->OptimizeRoute(ctx, r, n);
  };
  h.verify_chain = [prober](const runtime::Context& ctx, const data::NodeRoute* chain, std::string_view transport,
                            int count, std::string_view iface) {
    return prober->verifyRelayChainOnInterface(ctx, chain, transport, count, iface);
  };
  h.estimate_iface = [cache, nodes](const data::NodeRoute* route, std::string_view transport) {
    return estimateIface(*cache, route, transport, *nodes);
  };
  h.entry_rtt_snapshot = [cache] { return cache->Snapshot(); };
  h.fails = fails;
  h.previous = [store](const std::string& key) -> std::optional<std::map<std::string, PathRef>> {
    std::lock_guard lock(store->mu);
    auto it = store->routes.find(key);
    if (it == store->routes.end()) return std::nullopt;
    return usablePathsByKey(it->second.get());
  };
  h.store = [store](const std::string& key, RelayRoutePtr r, bool commit) {
    std::lock_guard lock(store->mu);
    if (commit) store->routes[key] = r;
    return r;
  };
  return h;
}

}  // namespace velkor::coordinator::testing
