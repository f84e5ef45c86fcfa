/*
 * Carries out optimize runs: it probes nodes per IP version, keeps the answers in the node route
 * store, and assembles relay routes from them. StartOptimizing, OptimizeSpecificNode and
 * OptimizeBySelection build a request and pass it to Optimize, which probes in a batch, merges the
 * results with stored routes and calls assembleRelayRoutes. That call spreads the relay buckets
 * over tasks, and assembleOne hands each outcome to the store or clear hook. Tasks are counted in
 * tasks_ and hold the runner by shared pointer. Assembly waits for a limited time, so bucket tasks
 * may outlive the call that started them.
 */
#include "coordinator/optimize/run.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "common/batch/batch.h"
#include "common/format/format.h"
#include "coordinator/optimize/optimize.h"
#include "runtime/counted.h"
#include "data/records.h"
#include "runtime/chan.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::coordinator {

namespace {

std::string runLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string runVersionLabel(int v) { return v == 6 ? "IPV6" : "IPV4"; }

}  // namespace

const runtime::ContextKey<RelayScope> optimizeRelayScopeKey{};

// Presence of the value is what counts, so an empty scope still makes the run scoped. Scoped runs
// leave the shared progress counters alone.
bool optimizeRunScoped(const runtime::Context& ctx) { return ctx.Get(optimizeRelayScopeKey) != nullptr; }

// Without a scope each relay is in. With one, a relay needs an entry set to true; a missing entry
// and one set to false both keep it out, so an empty scope admits none.
bool relayInScope(const runtime::Context& ctx, const std::string& relay_id) {
  const RelayScope* scope = ctx.Get(optimizeRelayScopeKey);
  if (scope == nullptr) return true;
  auto it = scope->find(relay_id);
  return it != scope->end() && it->second;
}

RoutePtr NodeRouteStore::Load(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : it->second;
}

void NodeRouteStore::Store(const std::string& key, RoutePtr route) {
  std::lock_guard lock(mu_);
  routes_.insert_or_assign(key, std::move(route));
}

void NodeRouteStore::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  // Found first and erased by iterator, because erasing directly by a string_view needs a newer
  // standard library than finding by one.
  if (auto it = routes_.find(key); it != routes_.end()) routes_.erase(it);
}

// Copies the map under the shared lock, so the caller can walk it without locking and does not see
// later stores or deletes.
NodeRouteView NodeRouteStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return NodeRouteView(routes_.begin(), routes_.end());
}

// Folds the stored keys of a node into one latency per relay. Routes without received packets,
// with full loss or without a positive average are passed over, as are ids that are not in nodes
// or lack the relay flag.
std::map<std::string, float> relayProbePings(const NodeRouteView& stored, const NodeMap& nodes) {
  std::map<std::string, float> out;
  for (const auto& [key, r] : stored) {
    if (!r || r->packet_received() == 0 || r->packet_loss() >= 100 || r->avg_latency() <= 0) continue;
    std::string id = stripNodeRouteVersionSuffix(key);
    auto it = nodes.find(id);
    if (it == nodes.end() || !it->second || (it->second->flags() & data::NODE_FLAG_RELAY) == 0) continue;
    // emplace leaves an existing entry as it is, so a second key of the same relay lowers the
    // value by min: 40 followed by 25 gives 25.
    auto [slot, fresh] = out.emplace(id, r->avg_latency());
    if (!fresh) slot->second = std::min(slot->second, r->avg_latency());
  }
  return out;
}

// A specific selection returns its items unchanged, without checking them against the nodes. The
// others compare in lower case on both sides, and a selection outside the three named cases picks
// every non-null node.
std::vector<std::string> selectionNodeIDs(data::OptimizeSelection selection, const std::vector<std::string>& items,
                                          const NodeMap& nodes) {
  if (selection == data::OPTIMIZE_SELECTION_SPECIFIC) return items;
  std::vector<std::string> out;
  std::set<std::string> wanted;
  for (const auto& i : items) wanted.insert(runLower(i));
  for (const auto& [id, n] : nodes) {
    if (!n) continue;
    bool pick = true;
    switch (selection) {
      case data::OPTIMIZE_SELECTION_COUNTRY: pick = wanted.count(runLower(n->country())) > 0; break;
      case data::OPTIMIZE_SELECTION_CITY: pick = wanted.count(runLower(n->name())) > 0; break;
      case data::OPTIMIZE_SELECTION_REGIONAL: pick = wanted.count(runLower(n->region())) > 0; break;
      default: break;
    }
    if (pick) out.push_back(id);
  }
  return out;
}

// clock_ is set from the hooks_ member, since the parameter has been moved from by then. Members
// are initialised in declaration order, so hooks_ has to stay declared before clock_.
OptimizeRunner::OptimizeRunner(RunHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

// A true result from SpawnCounted means no task was started, and fn then runs on the calling
// thread. Work is therefore not dropped, which waits such as the one in verifyBatch depend on, but
// a caller can be held up and must not hold a lock that fn takes.
void OptimizeRunner::Spawn(const char* name, std::function<void()> fn) {
  if (runtime::SpawnCounted(tasks_, shared_from_this(), name, fn, 0)) fn();
}

void OptimizeRunner::Emit(std::string_view event, std::any value) {
  if (hooks_.emit) hooks_.emit(event, std::move(value));
}

void OptimizeRunner::Debug(const std::string& text) {
  if (hooks_.logger) hooks_.logger->Debug(text);
}

NodeMap OptimizeRunner::Nodes() { return hooks_.nodes ? hooks_.nodes() : NodeMap{}; }

// progress is used here and in the runs without a null check, so the hooks must supply it, unlike
// the function hooks, which are tested before use.
adapter::Ref<data::Optimize> OptimizeRunner::Current() { return hooks_.progress->get(); }

std::map<std::string, float> OptimizeRunner::RelayProbePings() {
  return relayProbePings(node_routes_.Snapshot(), Nodes());
}

// Full run

void OptimizeRunner::StartOptimizing(bool refresh) {
  // The run's hooks reach into the coordinator, which may go once its
  // context ended (a start from the user can come after the close waited).
  if (hooks_.ctx.Err()) return;
  bool expected = false;
  // The exchange lets one full run in at a time. A second start changes nothing and just emits the
  // record of the run in progress.
  if (!running_.compare_exchange_strong(expected, true)) {
    if (auto rec = Current()) Emit("optimize", rec);
    return;
  }
  Emit("optimize", hooks_.progress->start());
  auto self = shared_from_this();
  auto run = [self, refresh] { self->runStartOptimizing(refresh); };
  Error err;
  // Three outcomes: a task took the run, an error means it has to run on this thread, and neither
  // means the context ended before it began. In the first two the run itself resets running_; in
  // the last nobody else would, and later starts would be turned away.
  if (runtime::SpawnCountedUnlessEnded(hooks_.ctx, tasks_, self, "optimize-run", run, &err, 0)) return;
  if (err) {
    run();  // no task to spare: here
    return;
  }
  running_.store(false);  // the context ended meanwhile
}

// The body of a full run. The refresh comes before Optimize so that the run reads the updated
// nodes and routes, and a failed node update is logged without stopping it. running_ is cleared
// last, so a new start cannot overlap the closing events of this one.
void OptimizeRunner::runStartOptimizing(bool refresh) {
  if (hooks_.clear_entry_rtts) hooks_.clear_entry_rtts();
  if (refresh) {
    if (hooks_.update_nodes)
      if (Error err = hooks_.update_nodes(); err && hooks_.logger)
        hooks_.logger->Error("failed to update nodes error ", err.Text());
    // A changed table is stored and applied by the routes answer itself.
    if (hooks_.update_routes) (void)hooks_.update_routes();
  }
  auto [ctx, cancel] = runtime::WithTimeout(hooks_.ctx, kFullRunTimeout, &clock_);
  std::shared_ptr<data::OptimizeRequest> request =
      hooks_.new_request ? hooks_.new_request(data::OPTIMIZE_SELECTION_GLOBAL, {}) : nullptr;
  // Covers both a missing hook and a hook that returns null, as the request is dereferenced below.
  if (!request) request = std::make_shared<data::OptimizeRequest>();
  auto routes = Optimize(ctx, *request, [this](adapter::Ref<data::Optimize> rec, adapter::Ref<data::NodeRoute>) {
    if (rec) Emit("optimize", rec);
  });
  Emit("relay-routes", routes);
  if (hooks_.entry_rtt_snapshot) {
    auto snap = hooks_.entry_rtt_snapshot();
    if (!snap.empty()) Emit("iface-entry-rtt", std::move(snap));
  }
  cancel();
  hooks_.progress->finish();
  if (auto rec = Current()) Emit("optimize", rec);
  initial_done_.store(true);
  running_.store(false);
}

// The one-node test and the run by selection come on the user's thread,
// which nothing else counts: counted while they run, so a close that ends the
// context waits for them and for the tasks they start, and nothing once it
// has ended.
adapter::RelayRouteMap OptimizeRunner::OptimizeSpecificNode(const std::string& node_id) {
  // Counting comes before the context check. In the other order a close could end the context and
  // find no count between the two steps, while this call went on using the hooks.
  runtime::CountedScope counted(tasks_);
  if (hooks_.ctx.Err()) return {};
  auto [ctx, cancel] = runtime::WithTimeout(hooks_.ctx, kNodeTestTimeout, &clock_);
  std::shared_ptr<data::OptimizeRequest> request =
      hooks_.new_request ? hooks_.new_request(data::OPTIMIZE_SELECTION_SPECIFIC, {node_id}) : nullptr;
  if (!request) {
    request = std::make_shared<data::OptimizeRequest>();
    request->set_selection(data::OPTIMIZE_SELECTION_SPECIFIC);
    request->add_items(node_id);
  }
  // No progress callback is passed, so this test emits no "optimize" events of its own; Optimize
  // checks for that before each report.
  auto out = Optimize(ctx, *request, nullptr);
  cancel();
  return out;
}

adapter::RelayRouteMap OptimizeRunner::OptimizeBySelection(data::OptimizeSelection selection,
                                                           data::OptimizeProtocol protocol, data::OptimizeIP ip,
                                                           data::OptimizeAccuracy accuracy,
                                                           std::vector<std::string> items) {
  runtime::CountedScope counted(tasks_);
  if (hooks_.ctx.Err()) return {};
  auto [ctx, cancel] = runtime::WithTimeout(hooks_.ctx, kFullRunTimeout, &clock_);
  data::OptimizeRequest request;
  request.set_protocol(protocol);
  request.set_ip(ip);
  request.set_accuracy(accuracy);
  // Country, city and regional items name nodes through the node store;
  // the run limits itself to a specific list.
  if (selection == data::OPTIMIZE_SELECTION_GLOBAL) {
    request.set_selection(selection);
  } else {
    request.set_selection(data::OPTIMIZE_SELECTION_SPECIFIC);
    // When nothing matches, the request stays specific with an empty list, so no node is probed.
    // It does not widen to all nodes, and assembly still goes ahead with the stored routes.
    for (auto& id : selectionNodeIDs(selection, items, Nodes())) request.add_items(std::move(id));
  }
  auto out = Optimize(ctx, request, [this](adapter::Ref<data::Optimize> rec, adapter::Ref<data::NodeRoute>) {
    if (rec) Emit("optimize", rec);
  });
  cancel();
  return out;
}

// One run

adapter::RelayRouteMap OptimizeRunner::Optimize(const runtime::Context& parent, const data::OptimizeRequest& request,
                                                const adapter::OptimizeProgressFunc& progress) {
  runtime::CountedScope counted(tasks_);
  if (hooks_.ctx.Err()) return {};
  // The probes' time budget reads the run's clock from the context.
  const runtime::Context ctx = runtime::WithClock(parent, clock_);
  NodeMap nodes = Nodes();
  std::vector<std::string> items;
  if (request.selection() == data::OPTIMIZE_SELECTION_SPECIFIC) {
    items.assign(request.items().begin(), request.items().end());
  } else {
    for (const auto& [id, n] : nodes)
      if (n) items.push_back(id);
  }
  // Narrows the probing alone. Relays and edges for the assembly are later taken from all nodes,
  // so a test of one node still assembles routes through the others.
  std::set<std::string> item_set(items.begin(), items.end());
  const std::vector<int> versions = optimizeIPVersions(request.ip());
  const bool scoped = optimizeRunScoped(ctx);
  const int ip = request.ip();
  // Pairs the current progress record with the route just chosen, or null when there is only
  // progress to tell.
  auto call = [&](RoutePtr route) {
    if (progress) progress(Current(), std::move(route));
  };

  // The total counts one step per node and version: 2 versions and 5 nodes give 10, and a probe
  // task adds 1 when it has its result.
  if (!scoped) {
    auto names = hooks_.interface_names ? hooks_.interface_names() : std::vector<std::string>{"Default"};
    hooks_.progress->init(static_cast<int32_t>(versions.size() * items.size()), names);
  }
  call(nullptr);

  // Probing: one task per node and version, at most the concurrency at once.
  std::mutex run_mu;
  std::map<std::string, NodeRunRoutes> results;   // under run_mu
  std::map<std::string, size_t> finished;         // under run_mu
  std::set<std::string> cut_short;                // under run_mu: a version ran out of time without a route
  {
    auto [batch, bctx] = common::batch::Batch<bool>::New(ctx, common::batch::WithConcurrencyNum(concurrency_.load()));
    for (const auto& entry : nodes) {
      std::shared_ptr<const data::Node> node = entry.second;
      if (!node || !item_set.count(entry.first)) continue;
      for (int v : versions) {
        // The maps, the mutex and the request are captured by reference, which holds because the
        // batch is waited for before they go out of scope. node, v and bctx are copied since they
        // belong to the loop or the inner block.
        batch.Go(common::format::ToString(entry.first, "-", v), [&, node, v, bctx = bctx]() -> std::pair<bool, Error> {
          // A task that begins after the context ended records nothing. The node's finished count
          // then stays short of the number of versions, and its stored routes are left as they
          // are.
          if (Error err = bctx.Err()) return {false, err};
          data::OptimizeRequest req = request;
          // The request is copied per task and narrowed to one family, 2 for version 6 and 1 for
          // version 4, so the two probes of a node do not affect each other.
          req.set_ip(static_cast<data::OptimizeIP>(v == 6 ? 2 : 1));
          RoutePtr route = hooks_.optimize_route ? hooks_.optimize_route(bctx, req, *node) : nullptr;
          // Out of time is not "no answer": the stored keys stay.
          bool cut = !route && (bctx.Err() || !probeBudgetLeft(bctx));
          const std::string& id = node->id();
          if (hooks_.mark_node_measured) hooks_.mark_node_measured(id, v == 6 ? "ipv6" : "ipv4");
          std::string key = nodeRouteVersionKey(id, v);
          switch (nodeProbeKeyAction(route != nullptr, cut)) {
            case NodeKeyAction::Store: node_routes_.Store(key, route); break;
            case NodeKeyAction::Delete: node_routes_.Delete(key); break;
            case NodeKeyAction::Keep: break;
          }
          // Held to the end of the task, including the progress calls, so callbacks from probe
          // tasks come one at a time and the last task of a node sees the results of the earlier
          // ones.
          std::lock_guard lock(run_mu);
          auto& slot = results[id];
          (v == 6 ? slot.v6 : slot.v4) = route;
          if (cut) cut_short.insert(id);
          size_t done = ++finished[id];
          if (!scoped) hooks_.progress->bumpProbe(1);
          call(nullptr);
          // Whichever version finishes last picks the node's preferred route and stores it under
          // the bare id, beside the per-version keys. With two versions the first task counts to 1
          // and skips this. If no version gave a route, the bare key is deleted, unless one of
          // them was cut short.
          if (done == versions.size()) {
            if (auto best = preferredNodeRoute(ip, slot.v4, slot.v6)) {
              node_routes_.Store(id, best);
              call(best);
            } else {
              if (!cut_short.count(id)) node_routes_.Delete(id);
              call(nullptr);
            }
          }
          return {true, Error()};
        });
      }
    }
    (void)batch.Wait();
  }

  // The assembly's inputs.
  NodeMap edges;
  std::vector<std::string> relay_ids;
  for (const auto& [id, n] : nodes) {
    if (!n) continue;
    if (n->flags() & data::NODE_FLAG_EDGE) edges.emplace(id, n);
    // The scope limits relays but not edges, and a node carrying both flags goes into both lists.
    if ((n->flags() & data::NODE_FLAG_RELAY) && relayInScope(ctx, id)) relay_ids.push_back(id);
  }
  // Read without run_mu, as the probe tasks are over once the batch has been waited for.
  std::set<std::string> probed;
  std::map<std::string, NodeRunRoutes> measured;
  for (const auto& [id, r] : results) {
    // A node that ran out of time without any route still has its stored routes.
    if (!r.v4 && !r.v6 && cut_short.count(id)) continue;
    probed.insert(id);
    measured.emplace(id, r);
  }
  // Held by shared pointer because the lookup made from it goes into the assembly state, where
  // late buckets may still call it after this function has returned.
  auto view = std::make_shared<const NodeRouteView>(mergedNodeRouteView(measured, ip, node_routes_.Snapshot(), probed));

  RouteTable table = hooks_.server_routes ? hooks_.server_routes() : RouteTable{};
  RouteIndex index = buildRouteIndexByDestForNodes(table, &nodes);
  if (hooks_.logger) {
    debugLogServerRoutes(
        table,
        [&nodes](std::string_view id) -> std::shared_ptr<const data::Node> {
          auto it = nodes.find(std::string(id));
          return it == nodes.end() ? nullptr : it->second;
        },
        [this](const std::string& line) { Debug(line); });
  }
  // An empty id has no route to look up and answers null with version 4. view is captured by
  // value, which is what keeps it alive for late buckets.
  Lookup lookup = [view](std::string_view id, int pref) -> std::pair<PathRef, int> {
    if (id.empty()) return {nullptr, 4};
    return lookupNodeRoute(*view, std::string(id), pref);
  };

  if (hooks_.entry_rtt_snapshot) {
    auto snap = hooks_.entry_rtt_snapshot();
    if (!snap.empty()) Emit("iface-entry-rtt", std::move(snap));
  }
  call(nullptr);

  auto routes = assembleRelayRoutes(ctx, request, relay_ids, nodes, edges, table, index, lookup, progress);

  call(nullptr);
  if (!scoped) hooks_.progress->finish();
  call(nullptr);
  // The sync runs as its own task with copies of the hook and the routes, so it depends neither on
  // this call's locals nor on the context, which the caller cancels soon after.
  if (assembleShouldCommit(ctx) && hooks_.sync_committed) {
    auto sync = hooks_.sync_committed;
    Spawn("optimize-sync", [sync, routes] { sync(routes); });
  }
  return routes;
}

// Assembly

// What a bucket task shares with the assembly call and the other buckets;
// it outlives the call while late buckets run.
struct OptimizeRunner::Assembly {
  // Fills the channel with n tokens. A bucket takes one before it works and puts it back
  // afterwards, so at most n buckets work at once; the sends have room because the capacity is n
  // as well.
  explicit Assembly(size_t n) : slots(n) {
    for (size_t i = 0; i < n; i++) {
      char token = 0;
      (void)slots.TrySend(token);
    }
  }
  runtime::Chan<char> slots;
  runtime::Signal all_done;
  // Starting at 1 keeps all_done from firing while buckets are still being started. With 3 buckets
  // the count can reach 4, and it gets to 0 only when the loop and all 3 have finished.
  std::atomic<size_t> pending{1};  // the starting loop's own count
  std::mutex mu;
  adapter::RelayRouteMap result;  // under mu
  // Copies, not references to the caller's maps, since late buckets read them after the caller has
  // returned.
  NodeMap all, edges, entries;
  RouteIndex index;
  Lookup lookup;
  ChainHeading heading;
  int ip = 0;
  bool commit = true;
  bool scoped = false;
  adapter::OptimizeProgressFunc progress;

  void finishOne() {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last one out.
    if (pending.fetch_sub(1) == 1) all_done.Fire();
  }
  // The caller's progress callback, only until the assembly has returned:
  // it may not outlive its call.
  void report(OptimizeRunner* runner) {
    std::lock_guard lock(progress_mu);
    if (progress && !returned) progress(runner->Current(), nullptr);
  }
  void close() {
    // Waits for a callback in progress, since report holds the same mutex while calling. Once this
    // returns, no further callback starts.
    std::lock_guard lock(progress_mu);
    returned = true;
  }
  std::mutex progress_mu;
  bool returned = false;  // under progress_mu
};

// Starts one task per bucket and waits until all are done or the time is up, then returns what has
// been gathered so far. A bucket that finishes later can still reach the store hook, but its route
// is not in the returned map.
adapter::RelayRouteMap OptimizeRunner::assembleRelayRoutes(const runtime::Context& ctx,
                                                           const data::OptimizeRequest& request,
                                                           const std::vector<std::string>& relay_ids,
                                                           const NodeMap& all, const NodeMap& edges,
                                                           const RouteTable& table, const RouteIndex& index,
                                                           Lookup lookup,
                                                           const adapter::OptimizeProgressFunc& progress) {
  auto [run, cancel] = runtime::WithTimeout(runtime::WithClock(ctx, clock_), kAssembleLimit, &clock_);
  auto st = std::make_shared<Assembly>(kBucketSlots);
  st->commit = assembleShouldCommit(ctx);
  st->scoped = optimizeRunScoped(ctx);
  st->all = all;
  st->edges = edges;
  st->entries = routeEntryNodes(all, edges, table);
  st->index = index;
  st->lookup = std::move(lookup);
  st->heading = hooks_.heading ? hooks_.heading() : ChainHeading{};
  st->ip = request.ip();
  st->progress = progress;
  Debug(common::format::ToString("optimize: ", table.size(), " server routes, ", st->entries.size(),
                                 " entry nodes, ", relay_ids.size(), " relays"));

  auto call = [st, this] { st->report(this); };
  std::vector<RelayBucket> buckets = relayBuckets(relay_ids, all);
  if (!st->scoped) hooks_.progress->beginVerify(static_cast<int32_t>(buckets.size()));
  call();

  auto self = shared_from_this();
  for (const auto& bucket : buckets) {
    // Buckets not started here never report themselves; the top-up of the verify count below
    // accounts for them.
    if (run.Err()) break;
    // Raised before Spawn, because the task may finish, or run on this very thread, before Spawn
    // returns.
    st->pending.fetch_add(1);
    Spawn("optimize-bucket", [self, st, bucket, run = run] {
      // Runs on each way out of the task, the early returns included, so the count and the
      // progress stay complete. Release is declared later and so destroyed first: the token is
      // back before the bucket counts as finished.
      struct Exit {
        OptimizeRunner* self;
        Assembly* st;
        ~Exit() {
          if (!st->scoped) self->hooks_.progress->bumpVerify(1);
          st->report(self);
          st->finishOne();
        }
      } on_exit{self.get(), st.get()};
      std::optional<char> token;
      runtime::RecvCase slot(st->slots, token);
      runtime::SignalCase ended(run.Done());
      // Index 0 is the ended case, which leaves without a token and so has none to give back.
      if (runtime::Select({&ended, &slot}) == 0) return;
      struct Release {
        Assembly* st;
        ~Release() {
          char t = 0;
          (void)st->slots.TrySend(t);
        }
      } release{st.get()};
      // Checked again because the run may have ended by the time a token was received.
      if (run.Err()) return;
      self->assembleOne(run, *st, bucket);
    });
  }
  // Gives up the loop's own count. If there were no buckets, or all have finished, this is the
  // call that fires all_done.
  st->finishOne();

  auto timer = runtime::Timer::New(clock_, assembleWaitTime(run, clock_.Now()));
  {
    std::optional<runtime::MonoTime> fired;
    runtime::SignalCase done(st->all_done);
    runtime::RecvCase expired(timer->C(), fired);
    if (runtime::Select({&done, &expired}) == 1)
      Debug("optimize: assemble verify wait expired; continuing with remaining progress");
  }
  timer->Stop();

  if (auto rec = hooks_.progress->stored()) {
    // Brings the verify count up to its total for buckets that were skipped or are late: a total
    // of 8 with 5 completed adds 3.
    int32_t missing = rec->verify_total() - rec->verify_completed();
    if (missing > 0) {
      if (!st->scoped) hooks_.progress->bumpVerify(missing);
      call();
    }
  }
  adapter::RelayRouteMap out;
  {
    // Copied under the lock because late buckets may still be writing to the map.
    std::lock_guard lock(st->mu);
    out = st->result;
  }
  // Closed before the return, as the caller's callback may not be used after it. cancel then ends
  // the run's context for buckets still waiting or working.
  st->close();
  cancel();
  return out;
}

// Verifies the candidates side by side and returns once all have answered. Results keep the order
// of the batch, and a null candidate or a missing verify hook leaves null in its place.
std::vector<PathRef> OptimizeRunner::verifyBatch(const runtime::Context& run, const CandidateList& batch,
                                                 const std::string& transport) {
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
    std::vector<PathRef> results;
  };
  // Shared with the tasks so that the mutex outlives the last unlock, even when the waiter has
  // already moved on.
  auto latch = std::make_shared<Latch>();
  latch->left = batch.size();
  latch->results.resize(batch.size());
  auto self = shared_from_this();
  for (size_t i = 0; i < batch.size(); i++) {
    PathRef route = batch[i];
    Spawn("optimize-verify", [self, latch, i, route, run, transport] {
      PathRef r;
      if (self->hooks_.verify_chain && route) {
        std::string iface = self->hooks_.estimate_iface ? self->hooks_.estimate_iface(route.get(), transport) : "";
        r = self->hooks_.verify_chain(run, route.get(), transport, 1, iface);
      }
      std::lock_guard lock(latch->mu);
      latch->results[i] = std::move(r);
      if (--latch->left == 0) latch->cv.notify_all();
    });
  }
  std::unique_lock lock(latch->mu);
  // An empty batch starts with left at 0 and returns at once. The wait has no limit of its own, so
  // it lasts as long as the slowest verify_chain call, which is given the run's context.
  latch->cv.wait(lock, [&] { return latch->left == 0; });
  return latch->results;
}

// Gathers the candidates of one bucket and passes on the outcome. The sources point into st
// without copying, so st must stay alive and those fields unchanged for the whole call; the
// bucket's task holds the shared pointer that ensures the first.
void OptimizeRunner::assembleOne(const runtime::Context& run, Assembly& st, const RelayBucket& bucket) {
  CandidateSources src;
  src.index = &st.index;
  src.entries = &st.entries;
  src.edges = &st.edges;
  src.all = &st.all;
  src.heading = st.heading;
  src.lookup = st.lookup;
  src.ip = st.ip;
  BucketHooks h;
  h.banned = hooks_.banned;
  h.budget_left = [run] { return probeBudgetLeft(run); };
  h.verify = [this, run, transport = bucket.transport](const CandidateList& batch) {
    return verifyBatch(run, batch, transport);
  };
  h.previous = hooks_.previous;
  h.fails = hooks_.fails;
  h.pin_domestic = hooks_.pin_domestic;
  h.debug = [this](const std::string& line) { Debug(line); };
  BucketOutcome out = assembleBucket(bucket, src, h);

  const std::string key = bucket.key();
  const std::string relay = bucket.relayID();
  if (!out.record) {
    // Without a record the stored route is cleared only in a committing run; otherwise the bucket
    // simply adds nothing to the result.
    if (st.commit && hooks_.clear)
      hooks_.clear(key, relay, bucket.addr, bucket.version, bucket.transport, out.clear_reason);
    return;
  }
  RelayRoutePtr record = out.record;
  bool silent = false;
  if (hooks_.relay_service_silent) {
    PathList paths;
    for (const auto& r : record->routes()) paths.push_back(std::make_shared<const data::NodeRoute>(r));
    // Silence counts only if the run is still live after the check, since an answer missing
    // because time ran out says nothing about the relay.
    silent = hooks_.relay_service_silent(run, relay, bucket.addr, bucket.version, bucket.transport, paths) &&
             !run.Err();
  }
  // The store hook may return a different record or null. What it returns goes into the result,
  // and null leaves the key out; without the hook the record is used as it is.
  RelayRoutePtr allowed = hooks_.store ? hooks_.store(key, record, st.commit) : record;
  if (allowed) {
    std::lock_guard lock(st.mu);
    st.result[key] = allowed;
  }
  // A silent relay has already been stored and added to the result at this point. It is dropped
  // only if the background confirmation calls relayDown.
  if (!silent) return;
  Debug(common::format::ToString("relay ", bucket.addr, " ", runVersionLabel(bucket.version), "-", bucket.transport,
                                 ": relay service silent on its best paths — kept, checking more in the background"));
  if (!hooks_.confirm_silent) return;
  auto self = shared_from_this();
  Spawn("optimize-confirm", [self, key, addr = bucket.addr, version = bucket.version, transport = bucket.transport,
                             record] {
    // The callback holds its own reference to the runner, so relayDown can still be called if the
    // confirmation answers after this task has ended.
    self->hooks_.confirm_silent(key, addr, version, transport, record,
                                [self](const std::string& k, const std::string& a, int v, const std::string& t,
                                       RelayRoutePtr r) { self->relayDown(k, a, v, t, std::move(r)); });
  });
}

// Takes a relay out of use after the confirmation: its stored route is cleared, then the drop, the
// ban and the report go to whichever hooks are set. A null record is accepted and gives an empty
// tag and zero paths.
void OptimizeRunner::relayDown(const std::string& key, const std::string& addr, int version,
                               const std::string& transport, RelayRoutePtr record) {
  if (hooks_.logger)
    hooks_.logger->Warn("relay ", addr, " ", runVersionLabel(version), "-", transport,
                        ": relay service did not answer — not using it");
  std::string tag = record ? record->tag() : std::string();
  if (hooks_.clear) hooks_.clear(key, tag, addr, version, transport, "relay service did not answer");
  int64_t paths = 0, edge_paths = 0;
  if (record)
    for (const auto& r : record->routes()) {
      paths++;
      // A path with more than one hop counts as an edge path too: hop counts of 1, 2 and 3 give 3
      // paths and 2 edge paths.
      if (r.hops_size() > 1) edge_paths++;
    }
  if (hooks_.note_relay_dropped) hooks_.note_relay_dropped(key, tag, addr, transport, clock_.Now(), paths);
  if (hooks_.ban_dead_server) hooks_.ban_dead_server(addr);
  if (hooks_.report_failed_relay) {
    adapter::FailedRelayReport report;
    report.RelayID = tag;
    report.RelayAddr = addr;
    report.Kind = "service-down";
    report.Trigger = "optimize";
    report.Network = transport;
    report.EchoAnswered = true;
    report.PathsChecked = paths;
    report.EdgePathsChecked = edge_paths;
    hooks_.report_failed_relay(std::move(report));
  }
}

}  // namespace velkor::coordinator
