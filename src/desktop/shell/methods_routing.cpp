// Routing, probes and interfaces.
#include "data/records.h"
#include "desktop/shell/table.h"

namespace velkor::desktop::shell::table {

// Gives the page routes, latencies and network interfaces, and starts probes and optimization
// runs. Handlers pass their arguments to one of the coordinator's parts and turn the result into
// JSON. Without a coordinator, plain reads answer null, an empty list or a default object,
// commands do nothing, and the probes that can fail are rejected with kNotReady. Which empty value
// a method uses is part of what the page expects, so it should not be changed on one side alone.
std::vector<Entry> RoutingMethods() {
  return {
      Method("StartOptimizing",
             [](Shell& s) {
               C_OR(None());
               // Gives no result to the page; progress is read separately through
               // GetOptimizeProgress.
               c->Runs().StartOptimizing(true);
               return None();
             }),
      Method("GetRoutes",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->Optimization().GetRelayRoutes());
             }),
      Method("GetRoutes2",
             [](Shell& s) {
               C_OR(Raw("[]"));
               auto r = c->RouteList().GetRoutes();
               // An error from the route list is turned into an empty list, so the page cannot
               // tell a failure from having no routes.
               return r.Ok() ? Val(r.Value()) : Raw("[]");
             }),
      Method("GetOptimizeProgress",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->Runs().GetOptimize());
             }),
      Method("GetIfaceEntryRTTs",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->Runs().SnapshotIfaceEntryRTTs());
             }),
      Method("TestSpecificNode", {"nodeId"},
             [](Shell& s, std::string id) {
               C_OR(Fail(kNotReady));
               // Res delivers either the value or the error, so a failed probe rejects the call
               // instead of looking like an empty result.
               return Res(c->Runs().OptimizeSpecificNode(id));
             }),
      Method("ListPathPings", {"refresh"},
             [](Shell& s, bool refresh) {
               C_OR(Fail(kNotReady));
               return Res(c->Runs().ListPathPings(refresh));
             }),
      Method("ProbePath", {"kind", "fromID", "toID"},
             [](Shell& s, std::string kind, std::string from, std::string to) {
               C_OR(Fail(kNotReady));
               return Res(c->Runs().ProbePath(kind, from, to));
             }),
      Method("ProbeNodeRoutes", {"routes", "iface"},
             [](Shell& s, RefList<data::NodeRoute> routes, std::string iface) {
               // An empty list rather than kNotReady: this probe does not reject the call when the
               // engine is absent, unlike TestSpecificNode and ProbePath.
               C_OR(Raw("[]"));
               return Val(c->Runs().ProbeNodeRoutes(std::move(routes), iface));
             }),
      Method("ForceProbeRelay", {"nodeID"},
             [](Shell& s, std::string id) {
               C_OR(None());
               c->Monitoring().ForceProbeRelay(id);
               return None();
             }),
      Method("ClearDNSCache",
             [](Shell& s) {
               C_OR(None());
               c->Stats().ClearDNSCache();
               return None();
             }),
      Method("GetRelayProbePings",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->Runs().RelayProbePings());
             }),
      Method("GetLatency",
             [](Shell& s) {
               C_OR(Raw("null"));
               return Val(c->PingTarget().GetLatency());
             }),
      Method("FindAvailableInterfaces",
             [](Shell& s) {
               C_OR(None());
               // Returns nothing to the page; the interfaces are read through GetInterfaces, which
               // asks the same object.
               c->Interfaces().FindAvailableInterfaces();
               return None();
             }),
      Method("GetInterfaces",
             [](Shell& s) {
               // Two nulls keep the two-element shape of the normal answer, so the page can take
               // both places apart without testing the list first.
               C_OR(Raw("[null,null]"));
               auto& interfaces = c->Interfaces();
               // The order is fixed: the default interface comes first, the available ones second.
               // The pair becomes a two-element list, and swapping the two would still compile
               // here unnoticed by the table.
               return Val(std::make_pair(interfaces.GetDefaultInterface(), interfaces.GetAvailableInterfaces()));
             }),
      Method("GetDefaultInterfaceFallback",
             [](Shell& s) {
               // A default object rather than null, so the page can read its fields with no engine
               // running; GetTrafficTakeover does the same.
               C_OR(Val(adapter::DefaultInterfaceFallback{}));
               return Val(c->Interfaces().DefaultInterfaceFallback());
             }),
      Method("GetTrafficTakeover",
             [](Shell& s) {
               C_OR(Val(adapter::TrafficTakeover{}));
               return Val(c->Interfaces().TrafficTakeover());
             }),
      Method("SetAdapterOrder", {"names"},
             [](Shell& s, std::vector<std::string> names) {
               C_OR(None());
               c->Interfaces().SetAdapterOrder(std::move(names));
               return None();
             }),
  };
}

}  // namespace velkor::desktop::shell::table
