// Routing, probes and interfaces.
#include "desktop/shell/table.h"

#include "data/records.h"

namespace velkor::desktop::shell::table {

std::vector<Entry> RoutingMethods() {
  return {
      {"StartOptimizing", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->StartOptimizing(true);
         return None();
       }},
      {"GetRoutes", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetRelayRoutes()); }},
      {"GetRoutes2", {}, [](Shell& s, const Args&) {
         C_OR(Raw("[]"));
         auto r = c->GetRoutes();
         return r.Ok() ? Val(r.Value()) : Raw("[]");
       }},
      {"GetOptimizeProgress", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetOptimize()); }},
      {"GetIfaceEntryRTTs", {},
       [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->SnapshotIfaceEntryRTTs()); }},
      {"TestSpecificNode", {"nodeId"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(Fail(kNotReady));
         return Res(c->OptimizeSpecificNode(id));
       }},
      {"ListPathPings", {"refresh"},
       [](Shell& s, const Args& a) {
         bool refresh = a.B(0);
         C_OR(Fail(kNotReady));
         return Res(c->ListPathPings(refresh));
       }},
      {"ProbePath", {"kind", "fromID", "toID"},
       [](Shell& s, const Args& a) {
         std::string kind = a.S(0), from = a.S(1), to = a.S(2);
         C_OR(Fail(kNotReady));
         return Res(c->ProbePath(kind, from, to));
       }},
      {"ProbeNodeRoutes", {"routes", "iface"},
       [](Shell& s, const Args& a) {
         auto routes = a.MsgList<data::NodeRoute>(0);
         std::string iface = a.S(1);
         C_OR(Raw("[]"));
         return Val(c->ProbeNodeRoutes(std::move(routes), iface));
       }},
      {"ForceProbeRelay", {"nodeID"},
       [](Shell& s, const Args& a) {
         std::string id = a.S(0);
         C_OR(None());
         c->ForceProbeRelay(id);
         return None();
       }},
      {"ClearDNSCache", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->ClearDNSCache();
         return None();
       }},
      {"GetRelayProbePings", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->RelayProbePings()); }},
      {"GetLatency", {}, [](Shell& s, const Args&) { C_OR(Raw("null")); return Val(c->GetLatency()); }},
      {"FindAvailableInterfaces", {}, [](Shell& s, const Args&) {
         C_OR(None());
         c->FindAvailableInterfaces();
         return None();
       }},
      {"GetInterfaces", {}, [](Shell& s, const Args&) {
         C_OR(Raw("[null,null]"));
         return Val(std::make_pair(c->GetDefaultInterface(), c->GetAvailableInterfaces()));
       }},
      {"GetDefaultInterfaceFallback", {},
       [](Shell& s, const Args&) {
         C_OR(Val(adapter::DefaultInterfaceFallback{}));
         return Val(c->DefaultInterfaceFallback());
       }},
      {"GetTrafficTakeover", {},
       [](Shell& s, const Args&) {
         C_OR(Val(adapter::TrafficTakeover{}));
         return Val(c->TrafficTakeover());
       }},
      {"SetAdapterOrder", {"names"},
       [](Shell& s, const Args& a) {
         auto names = a.L(0);
         C_OR(None());
         c->SetAdapterOrder(std::move(names));
         return None();
       }},
  };
}

}  // namespace velkor::desktop::shell::table
