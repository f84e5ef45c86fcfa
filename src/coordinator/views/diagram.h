// The profile route diagram: which paths a watched profile's traffic travels
// or would travel, per interface and in a best view, with measured or
// estimated latencies. The plain functions choose and rank; DiagramBuilder
// reads the coordinator through ViewHooks and the chart store, and runs with
// the store's mutex held by its caller (the profile charts).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/charts.h"
#include "coordinator/charts/store.h"
#include "coordinator/views/hooks.h"

namespace velkor::coordinator::views {

using charts::DiagramCand;
using charts::DiagramState;
using charts::ProfileChartWatch;
using charts::RouteChartCand;
using charts::RouteChartStore;
using charts::TaggedLeg;

// Unmeasured routes sort as if this slow.
inline constexpr int32_t kUnmeasured = 1 << 30;
// A series older than this does not give a route its latency.
inline constexpr int64_t kDiagramSeriesFresh = 10'000;
// Entry round trips outside [20, 500) ms are not believed.
inline constexpr float kEntryRTTMin = 20;
inline constexpr float kEntryRTTMax = 500;

// The relay node id of a relay route tag (the tag less its family and
// network ending).
std::string RelayNodeIDOfTag(std::string_view tag);
// Hop addresses joined with "->"; empty for none or no hops.
std::string NodeRoutePathKey(const data::NodeRoute* route);
std::shared_ptr<data::NodeRoute> NodeRouteFromPathKey(std::string_view key);

// Top connection: the pinned one, else relay-carried, faster, busier,
// lower latency; the previous top stays unless clearly beaten.
const ProfileConn* PickTopConnection(const std::vector<ProfileConn>& conns, std::string_view pinned,
                                     std::string_view previous);
// Records the automatic choice in topID.
const ProfileConn* TopConnection(DiagramState& state, const std::vector<ProfileConn>& conns);

std::vector<std::string> PlannedLegNetworks(const data::ProfileState* state, std::string_view fallback);
void AppendDiagramCand(std::vector<DiagramCand>& cands, std::set<std::string>& seen, std::string_view tag,
                       std::string_view network, const std::shared_ptr<const data::NodeRoute>& route);

// iface in lower case | network | path key.
std::string DiagramRouteKey(const adapter::DiagramRoute& r);
bool PlansPerProtocol(const data::ProfileState* state);

struct Ranked {
  std::vector<adapter::DiagramRoute> routes;
  std::vector<std::string> keys;
};
Ranked RankDiagramRoutes(const std::vector<adapter::DiagramRoute>& routes, const std::vector<std::string>& previous,
                         size_t count, bool by_path, bool keep_unmeasured);
std::set<std::string> SpreadDiagramRoutes(const std::vector<adapter::DiagramRoute>& routes,
                                          const data::ProfileState* state, size_t per_iface,
                                          const std::set<std::string>& prev_spread);
Ranked RankWithSplit(DiagramState& ds, const std::vector<adapter::DiagramRoute>& routes,
                     const data::ProfileState* state, size_t limit, size_t per_net, const std::string& label,
                     bool by_path, bool keep_unmeasured);
Ranked FillDiagram(DiagramState& ds, Ranked ranked, size_t limit, const std::vector<adapter::DiagramRoute>& fillers,
                   const std::string& label);

adapter::DiagramEstimate DiagramEstimate(const std::vector<adapter::DiagramRoute>& routes);
std::string EstimateNote(const std::vector<adapter::DiagramRoute>& routes, const adapter::DiagramRoute& best);

// Rounded half up.
int32_t RoundHalfUp(float v);

// The coordinator's diagram operations over the hooks and the store; every
// call that touches the store runs with store.mu held.
class DiagramBuilder {
 public:
  DiagramBuilder(const ViewHooks& hooks, RouteChartStore& store) : hooks_(hooks), store_(store) {}

  std::vector<DiagramCand> LiveDiagramCands(const std::vector<TaggedLeg>& legs,
                                            const std::vector<RouteChartCand>& chart_cands) const;
  std::vector<std::shared_ptr<const data::RelayRoute>> RelayCacheRoutes(std::string_view node_id) const;
  struct Planned {
    std::vector<DiagramCand> cands;
    std::string tag;
    bool guessed = false;
  };
  Planned DiagramCandidates(const std::vector<ProfileConn>& conns, const ProfileConn* top,
                            const data::ProfileState* state) const;
  bool RelayFilter(const data::Node& node, const data::ProfileState* state) const;
  std::string BestDiagramRelayNode(const data::ProfileState* state) const;
  std::shared_ptr<adapter::DiagramPreview> DiagramPreview(const data::ProfileState* state,
                                                          const std::vector<std::string>& ifaces) const;
  float PreviewEntryRTT(std::string_view node_id, const std::vector<std::string>& ifaces) const;
  std::vector<std::string> DiagramInterfaces(const std::vector<DiagramCand>& cands,
                                             const data::ProfileState* state) const;

  void FillDiagramHops(std::vector<DiagramCand>& cands) const;
  adapter::DiagramRoute DiagramRoute(const std::string& iface, int64_t index, int64_t now,
                                     const DiagramCand& cand) const;
  float EntryHopRTT(const std::string& iface, const adapter::DiagramRoute& route) const;
  int32_t EntryRTTLatency(const std::string& iface, int32_t rest, std::string_view tag, std::string_view network,
                          const adapter::DiagramRoute& route) const;

  adapter::ProfileDiagram ProfileDiagram(const data::Profile* profile, const data::ProfileState* state,
                                         const std::vector<ProfileConn>& conns, int t, ProfileChartWatch& watch,
                                         int64_t now, const ProfileConn* top,
                                         const std::vector<DiagramCand>& live) const;
  std::shared_ptr<adapter::DiagramSession> DiagramSessionLocked(const std::string& profile_id,
                                                                const ProfileConn* top,
                                                                const std::vector<TaggedLeg>& legs, int64_t now,
                                                                const std::vector<ProfileConn>& conns) const;

 private:
  std::pair<std::string, std::string> NodeOf(std::string_view ip) const;

  const ViewHooks& hooks_;
  RouteChartStore& store_;
};

}  // namespace velkor::coordinator::views
