// The optimisation run: every chosen node probed over every chosen IP
// version (at most 24 at a time, each over every interface), the results
// kept in the node route store, then the relay routes of every relay
// assembled bucket by bucket (8 at a time) and, when the run commits,
// stored and announced. Also the full background run behind its running
// flag, the one-node test, the run by selection and the relay-down
// reaction of a relay whose service stays silent.
//
// Everything the run needs from the coordinator comes through RunHooks; in
// tests an empty hook answers empty. Bucket tasks may outlive the
// assembly call (they keep the runner alive); RunningTasks counts them, and
// the calls that come on the user's thread while they run.
//
// Locks: the node route store and the result map of one assembly each have
// their own mutex; the progress record has its own (OptimizeProgress). A
// run's progress callback is called under the run's own mutex (so a node's
// final route follows its probe counts); no hook runs under a lock.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/coordinator.h"
#include "common/logger/logger.h"
#include "coordinator/optimize/assembly.h"
#include "coordinator/optimize/candidates.h"
#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/probepublish.h"
#include "coordinator/optimize/progress.h"
#include "coordinator/optimize/serverlegs.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

inline constexpr int kOptimizeConcurrency = 24;
inline constexpr runtime::Duration kFullRunTimeout = std::chrono::seconds(180);
inline constexpr runtime::Duration kNodeTestTimeout = std::chrono::seconds(1);

// The relays a scoped run (the background re-measurement, the route
// observer) assembles: relay id -> true. A run whose context carries one
// leaves the progress record alone.
using RelayScope = std::map<std::string, bool>;
extern const runtime::ContextKey<RelayScope> optimizeRelayScopeKey;
bool optimizeRunScoped(const runtime::Context& ctx);
// Every relay when the run is unscoped.
bool relayInScope(const runtime::Context& ctx, const std::string& relay_id);

// The node route store: node id + "-ipv4", node id + "-ipv6" and the bare id.
class NodeRouteStore {
 public:
  RoutePtr Load(std::string_view key) const;
  void Store(const std::string& key, RoutePtr route);
  void Delete(std::string_view key);
  NodeRouteView Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, RoutePtr, std::less<>> routes_;
};

// Best answered entry time of every relay over either version (edge-only
// nodes and unanswered routes left out).
std::map<std::string, float> relayProbePings(const NodeRouteView& stored, const NodeMap& nodes);

// The item ids a selection run probes: the items themselves for a specific
// selection; the nodes whose country (country selection) or name (city
// selection) equals an item in lower case; the nodes of the named regions
// (regional selection); every node otherwise.
std::vector<std::string> selectionNodeIDs(data::OptimizeSelection selection, const std::vector<std::string>& items,
                                          const NodeMap& nodes);

struct RunHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;
  OptimizeProgress* progress = nullptr;  // required
  std::function<std::vector<std::string>()> interface_names;
  std::function<NodeMap()> nodes;
  // One node measured over every interface (OptimizeRoute).
  std::function<RoutePtr(const runtime::Context& ctx, const data::OptimizeRequest& request, const data::Node& node)>
      optimize_route;
  std::function<void(const std::string& node_id, const std::string& version)> mark_node_measured;
  std::function<void(std::string_view event, std::any value)> emit;
  std::function<std::map<std::string, float>()> entry_rtt_snapshot;
  std::function<void()> clear_entry_rtts;
  // The refresh of a full run: the node list, then the server route table.
  std::function<Error()> update_nodes;
  std::function<Error()> update_routes;
  std::function<RouteTable()> server_routes;
  std::function<std::shared_ptr<data::OptimizeRequest>(data::OptimizeSelection, std::vector<std::string>)>
      new_request;
  // After a committing run, with what it assembled.
  std::function<void(const adapter::RelayRouteMap&)> sync_committed;

  // Assembly.
  std::function<ChainHeading()> heading;
  HopBanned banned;
  std::function<RoutePtr(const runtime::Context& ctx, const data::NodeRoute* chain, std::string_view transport,
                         int count, std::string_view iface)>
      verify_chain;
  std::function<std::string(const data::NodeRoute* route, std::string_view transport)> estimate_iface;
  std::function<std::optional<std::map<std::string, PathRef>>(const std::string& key)> previous;
  chainFailures* fails = nullptr;
  std::function<PathList(PathList)> pin_domestic;
  // The store step: the allowed record, stored and announced with commit.
  std::function<RelayRoutePtr(const std::string& key, RelayRoutePtr record, bool commit)> store;
  std::function<void(const std::string& key, const std::string& relay_id, const std::string& addr, int version,
                     const std::string& transport, const std::string& reason)>
      clear;
  // The relay service answered on none of the paths (the check ran).
  std::function<bool(const runtime::Context& ctx, const std::string& relay_id, const std::string& addr, int version,
                     const std::string& transport, const PathList& paths)>
      relay_service_silent;
  using DownFunc = std::function<void(const std::string& key, const std::string& addr, int version,
                                      const std::string& transport, RelayRoutePtr record)>;
  // The background confirmation; calls down when the relay stays silent.
  std::function<void(const std::string& key, const std::string& addr, int version, const std::string& transport,
                     RelayRoutePtr record, DownFunc down)>
      confirm_silent;
  std::function<void(const std::string& key, const std::string& relay_id, const std::string& addr,
                     const std::string& transport, runtime::MonoTime at, int64_t paths)>
      note_relay_dropped;
  std::function<void(const std::string& addr)> ban_dead_server;
  std::function<void(adapter::FailedRelayReport report)> report_failed_relay;
};

class OptimizeRunner : public std::enable_shared_from_this<OptimizeRunner> {
 public:
  explicit OptimizeRunner(RunHooks hooks);

  void StartOptimizing(bool refresh);
  adapter::RelayRouteMap Optimize(const runtime::Context& ctx, const data::OptimizeRequest& request,
                                  const adapter::OptimizeProgressFunc& progress);
  adapter::RelayRouteMap OptimizeSpecificNode(const std::string& node_id);
  adapter::RelayRouteMap OptimizeBySelection(data::OptimizeSelection selection, data::OptimizeProtocol protocol,
                                             data::OptimizeIP ip, data::OptimizeAccuracy accuracy,
                                             std::vector<std::string> items);

  using Lookup = std::function<std::pair<PathRef, int>(std::string_view id, int ip)>;
  adapter::RelayRouteMap assembleRelayRoutes(const runtime::Context& ctx, const data::OptimizeRequest& request,
                                             const std::vector<std::string>& relay_ids, const NodeMap& all,
                                             const NodeMap& edges, const RouteTable& table, const RouteIndex& index,
                                             Lookup lookup, const adapter::OptimizeProgressFunc& progress);
  // The relay service stayed silent: cleared, noted dropped, banned, reported.
  void relayDown(const std::string& key, const std::string& addr, int version, const std::string& transport,
                 RelayRoutePtr record);

  bool optimizeRunning() const { return running_.load(); }
  bool initialOptimizeDone() const { return initial_done_.load(); }
  NodeRouteStore& NodeRoutes() { return node_routes_; }
  std::map<std::string, float> RelayProbePings();
  void SetConcurrency(int n) { concurrency_.store(n); }
  int Concurrency() const { return concurrency_.load(); }
  int RunningTasks() const { return tasks_.load(); }

 private:
  struct Assembly;
  void runStartOptimizing(bool refresh);
  void assembleOne(const runtime::Context& run, Assembly& st, const RelayBucket& bucket);
  std::vector<PathRef> verifyBatch(const runtime::Context& run, const CandidateList& batch,
                                   const std::string& transport);
  void Spawn(const char* name, std::function<void()> fn);
  void Emit(std::string_view event, std::any value);
  void Debug(const std::string& text);
  NodeMap Nodes();
  adapter::Ref<data::Optimize> Current();

  RunHooks hooks_;
  runtime::Clock& clock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> initial_done_{false};
  std::atomic<int> concurrency_{kOptimizeConcurrency};
  std::atomic<int> tasks_{0};
  NodeRouteStore node_routes_;
};

}  // namespace velkor::coordinator
