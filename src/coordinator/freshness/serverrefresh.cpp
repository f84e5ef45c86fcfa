/*
 * Keeps entry measurements current and turns changes in them into relay rebuilds. A tick chooses a
 * server and IP version, measures it, stores the outcome under the versioned key and the bare node
 * id, and queues the relays concerned; it then takes one relay off the same queue and rebuilds it.
 * Server route tables passed to noteServerLatencies feed that queue too. Latencies are judged
 * against bands_ first, so small movements cause no rebuild.
 */
#include "coordinator/freshness/serverrefresh.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "coordinator/optimize/relaykeys.h"
#include "coordinator/freshness/text.h"
#include "data/records.h"
#include "runtime/chan.h"
#include "runtime/timer.h"

namespace velkor::coordinator::freshness {

namespace {

std::string VersionText(std::string_view v) { return v == "ipv6" ? "ipv6" : "ipv4"; }
std::string VersionText(int v) { return v == 6 ? "ipv6" : "ipv4"; }

// The version comes from the argument, not from the id: s1-ipv6 with ipv4 gives s1|ipv4. Any text
// other than ipv6 counts as ipv4.
std::string MeasuredKey(std::string_view id, std::string_view version) {
  return stripVersionSuffix(id) + "|" + VersionText(version);
}

bool Answered(const data::NodeRoute* r) { return r && r->packet_received() > 0 && r->avg_latency() > 0; }

std::string LatencyText(const data::NodeRoute* r) {
  if (!r || r->packet_received() == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0fms", static_cast<double>(r->avg_latency()));
  return buf;
}

bool HasAddr(const data::Node& n, int version) { return version == 6 ? !n.ipv6().empty() : !n.ipv4().empty(); }

}  // namespace

std::string stripVersionSuffix(std::string_view id) {
  if (EndsWith(id, "-ipv4") || EndsWith(id, "-ipv6")) id.remove_suffix(5);
  return std::string(id);
}

ServerRefresh::ServerRefresh(ServerRefreshHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

void ServerRefresh::startServerRefreshLoop() {
  std::call_once(once_, [this] {
    if (!hooks_.go) return;
    auto ticker = runtime::Ticker::New(clock_, kServerRefreshEvery);
    // ctx and pin are copied into the task so that waiting needs nothing from this object. With a
    // pin set, this is used only after pin has returned an owner, which is let go at the end of
    // each turn.
    hooks_.go([this, ticker, ctx = hooks_.ctx, pin = hooks_.pin] {
      for (;;) {
        std::optional<runtime::MonoTime> tick;
        runtime::RecvCase ticked(ticker->C(), tick);
        runtime::SignalCase done(ctx.Done());
        if (runtime::Select({&done, &ticked}) == 0) break;
        std::shared_ptr<const void> owner = pin ? pin() : nullptr;
        if (pin && !owner) break;
        serverRefreshTick();
      }
      ticker->Stop();
    });
  });
}

bool ServerRefresh::serverRefreshPaused() { return hooks_.paused && hooks_.paused(); }

void ServerRefresh::serverRefreshTick() {
  {
    std::lock_guard lock(mu_);
    if (busy_) return;
    busy_ = true;
  }
  // Declared after the busy check, so a tick that found another one running never clears that
  // one's flag. It releases the flag on the paused return as well.
  struct Clear {
    ServerRefresh* self;
    ~Clear() {
      std::lock_guard lock(self->mu_);
      self->busy_ = false;
    }
  } clear{this};
  if (serverRefreshPaused()) return;
  auto [node, version] = stalestServer(clock_.Now());
  if (node) refreshServer(node, version);
  // Taken after the measurement, so a relay it has just queued can be rebuilt in the same tick if
  // the queue was empty. The pause is asked again below because measuring takes time.
  std::string relay = nextRelayRebuild();
  // A relay taken while the loop became paused is dropped until queued again.
  if (!relay.empty() && !serverRefreshPaused() && hooks_.rebuild_relay) hooks_.rebuild_relay(relay);
}

std::vector<int> ServerRefresh::Versions() {
  const int ip = hooks_.route_ip ? hooks_.route_ip() : 0;
  if (ip == 1) return {4};
  if (ip == 2) return {6};
  return {4, 6};
}

std::pair<NodePtr, int> ServerRefresh::dueRecheck(runtime::MonoTime now) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto best = recheck_.end();
    for (auto it = recheck_.begin(); it != recheck_.end(); ++it) {
      if (it->second <= now && (best == recheck_.end() || it->second < best->second)) best = it;
    }
    if (best == recheck_.end()) return {};
    // Copied before the erase, which invalidates best. The recheck is used up from here on, even
    // if no node has its id any more.
    key = best->first;
    recheck_.erase(best);
  }
  const auto bar = key.find('|');
  const std::string id = key.substr(0, bar);
  const int version = bar != std::string::npos && key.substr(bar + 1) == "ipv6" ? 6 : 4;
  for (const auto& n : hooks_.nodes ? hooks_.nodes() : std::vector<NodePtr>{}) {
    if (n && stripVersionSuffix(n->id()) == id) return {n, version};
  }
  return {};
}

std::pair<NodePtr, int> ServerRefresh::stalestServer(runtime::MonoTime now) {
  if (auto due = dueRecheck(now); due.first) return due;
  const auto versions = Versions();
  const auto nodes = hooks_.nodes ? hooks_.nodes() : std::vector<NodePtr>{};
  std::lock_guard lock(mu_);
  NodePtr best;
  int best_version = 4;
  runtime::MonoTime best_at{};
  for (const auto& n : nodes) {
    if (!n) continue;
    for (int v : versions) {
      if (!HasAddr(*n, v)) continue;
      auto it = measured_.find(MeasuredKey(n->id(), VersionText(v)));
      // A pair never measured gets the default time and skips the freshness test. The strict
      // comparison below keeps the first of equal times, so IPv4 wins a tie within a node. A node
      // measured 70 s ago on IPv4 and 90 s ago on IPv6 is offered for IPv6.
      const runtime::MonoTime at = it == measured_.end() ? runtime::MonoTime{} : it->second;
      if (it != measured_.end() && now - at < kMeasurementFresh) continue;
      if (!best || at < best_at) {
        best = n;
        best_version = v;
        best_at = at;
      }
    }
  }
  return {best, best_version};
}

void ServerRefresh::RecheckEntry(const std::string& address) {
  if (address.empty()) return;
  std::string key;
  for (const auto& n : hooks_.nodes ? hooks_.nodes() : std::vector<NodePtr>{}) {
    if (!n) continue;
    if (n->ipv4() == address) key = MeasuredKey(n->id(), "ipv4");
    else if (!n->ipv6().empty() && n->ipv6() == address) key = MeasuredKey(n->id(), "ipv6");
    if (!key.empty()) break;
  }
  if (key.empty()) return;
  const auto due = clock_.Now() + kRecheckDelay;
  std::lock_guard lock(mu_);
  auto it = recheck_.find(key);
  // An earlier due time stands: asked at 0 s and again at 3 s, the recheck stays due at 5 s, so
  // repeated asks cannot keep pushing it back. The limit of 16 turns away new keys only.
  if (it != recheck_.end() && it->second <= due) return;
  if (it == recheck_.end() && recheck_.size() >= kMaxRechecks) return;
  recheck_[key] = due;
}

void ServerRefresh::markNodeMeasured(const std::string& node_id, std::string_view version) {
  if (node_id.empty()) return;
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  measured_[MeasuredKey(node_id, version)] = now;
}

std::optional<runtime::MonoTime> ServerRefresh::nodeMeasuredAt(const std::string& node_id) {
  std::lock_guard lock(mu_);
  std::optional<runtime::MonoTime> out;
  for (const char* v : {"ipv4", "ipv6"}) {
    auto it = measured_.find(MeasuredKey(node_id, v));
    if (it != measured_.end() && (!out || it->second > *out)) out = it->second;
  }
  return out;
}

// Either version measured in the last 60 s is enough here, while stalestServer judges each version
// by itself.
bool ServerRefresh::nodeMeasurementFresh(const std::string& node_id) {
  auto at = nodeMeasuredAt(node_id);
  return at && clock_.Now() - *at < kMeasurementFresh;
}

void ServerRefresh::queueRelayRebuild(const std::vector<std::string>& relay_ids) {
  std::lock_guard lock(mu_);
  for (const auto& raw : relay_ids) {
    std::string id = relayIDOfRouteKey(raw);
    if (id.empty() || queued_[id]) continue;
    queued_[id] = true;
    queue_.push_back(std::move(id));
  }
}

std::string ServerRefresh::nextRelayRebuild() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return "";
  std::string id = std::move(queue_.front());
  queue_.erase(queue_.begin());
  // The mark goes when the relay is taken, not when its rebuild ends, so a change during the
  // rebuild can queue it again.
  queued_.erase(id);
  return id;
}

// Tells whether the change calls for a rebuild. Gaining or losing the answer does, and drops the
// old band. With answers on both sides the band decides: if it stands at 40 ms and a reading of 42
// stays inside it, fresh is rewritten to 40.
bool ServerRefresh::steadyMeasurement(const std::string& key, const EntryRoutePtr& old,
                                      std::shared_ptr<data::NodeRoute>& fresh) {
  const bool had = Answered(old.get()), has = Answered(fresh.get());
  if (had != has) {
    bands_.Reset(key);
    if (has) (void)bands_.Observe(key, fresh->avg_latency());
    return true;
  }
  if (!has) return false;
  auto [moved, steady] = bands_.Observe(key, fresh->avg_latency());
  // Small wobbles never reach the stored route.
  if (!moved) fresh->set_avg_latency(steady);
  return moved;
}

void ServerRefresh::refreshServer(const NodePtr& node, int version) {
  if (!node) return;
  const std::string vt = VersionText(version);
  const std::string key = node->id() + "-" + vt;
  EntryRoutePtr old = hooks_.node_route ? hooks_.node_route(key) : nullptr;
  std::shared_ptr<data::NodeRoute> fresh;
  if (hooks_.measure) {
    auto [ctx, cancel] = runtime::WithTimeout(hooks_.ctx, kServerMeasureLimit, &clock_);
    if (auto r = hooks_.measure(ctx, *node, version)) fresh = std::make_shared<data::NodeRoute>(*r);
    cancel();
  }
  // Stamped even when the measurement failed, so an unreachable server waits its minute instead of
  // being picked again on the next tick.
  markNodeMeasured(node->id(), vt);
  // A measurement cut short by the coordinator's end must not be stored as a lost server.
  if (hooks_.ctx.Err()) return;
  // Has to come before the store, which is to receive the steadied latency; a null fresh deletes
  // the entry.
  const bool changed = steadyMeasurement(key, old, fresh);
  if (hooks_.store_node_route) hooks_.store_node_route(key, fresh);
  storePreferredNodeRoute(node->id());
  if (!changed) return;
  if (hooks_.debug)
    hooks_.debug("background check: " + node->name() + " " + vt + " " + LatencyText(old.get()) + " -> " +
                 LatencyText(fresh.get()) + ", rebuilding its relays");
  // Stored paths may not yet use a server that had no answer before, so its first answer queues
  // all relays instead of searching the paths.
  const bool first = (!old || old->packet_received() == 0) && fresh;
  queueRelayRebuild(relaysUsingServer(*node, first));
  if (hooks_.emit_entry_rtts) hooks_.emit_entry_rtts();
}

void ServerRefresh::storePreferredNodeRoute(const std::string& id) {
  if (!hooks_.node_route || !hooks_.store_node_route) return;
  const bool v6_first = hooks_.route_ip && hooks_.route_ip() == 2;
  const std::string a = id + (v6_first ? "-ipv6" : "-ipv4"), b = id + (v6_first ? "-ipv4" : "-ipv6");
  EntryRoutePtr r = hooks_.node_route(a);
  if (!r) r = hooks_.node_route(b);
  hooks_.store_node_route(id, r);
}

std::vector<std::string> ServerRefresh::relaysUsingServer(const data::Node& node, bool first) {
  std::vector<std::string> out;
  auto add = [&](std::string id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  };
  auto relay = [](const data::Node& n) { return (n.flags() & data::NODE_FLAG_RELAY) != 0; };
  if (relay(node)) add(node.id());
  if (first) {
    for (const auto& n : hooks_.nodes ? hooks_.nodes() : std::vector<NodePtr>{}) {
      if (n && relay(*n)) add(n->id());
    }
    return out;
  }
  const RelayRoutePatch store = hooks_.relay_routes ? hooks_.relay_routes() : RelayRoutePatch{};
  for (const auto& [key, route] : store) {
    if (!route) continue;
    bool uses = false;
    for (const auto& p : route->routes()) {
      for (const auto& h : p.hops()) {
        // The empty checks keep a hop without an address from matching a server that lacks that
        // version.
        if ((!node.ipv4().empty() && h.ip() == node.ipv4()) || (!node.ipv6().empty() && h.ip() == node.ipv6()))
          uses = true;
      }
    }
    if (uses) add(relayIDOfRouteKey(key));
  }
  return out;
}

bool ServerRefresh::serverLegChanged(const std::string& key, const serverLegStat& old, const serverLegStat& now) {
  // The prefix keeps leg bands apart from the entry bands held in the same bands_.
  const std::string band = "leg|" + key;
  if ((old.loss < 100) != (now.loss < 100)) {
    bands_.Reset(band);
    return true;
  }
  // Converted to float first, as unsigned subtraction would wrap when the loss falls. From 10 to
  // 15 percent is a change; from 10 to 14 leaves the decision to the latency.
  const float step = std::abs(static_cast<float>(now.loss) - static_cast<float>(old.loss));
  if (step >= kLegLossStep) return true;
  if (now.latency == 0) return false;
  // Seeds a new band with the previous latency, so the first comparison has something to measure
  // against.
  if (old.latency != 0 && !bands_.Has(band)) (void)bands_.Observe(band, static_cast<float>(old.latency));
  return bands_.Observe(band, static_cast<float>(now.latency)).first;
}

void ServerRefresh::noteServerLatencies(const RouteTable& table) {
  std::map<std::string, serverLegStat> fresh;
  for (const auto& r : table) {
    if (!r) continue;
    const std::string key = data::IPVersion_Name(r->ip_version()) + "|" + r->edge_id() + "|" + r->node_id();
    fresh[key] = serverLegStat{r->node_id(), r->edge_id(), r->avg_latency(), r->packet_loss()};
  }
  std::optional<std::map<std::string, serverLegStat>> previous;
  {
    std::lock_guard lock(mu_);
    // Exchanged under one lock, so each table is compared with the one noted directly before it.
    // The first table has none and only becomes the baseline.
    previous = std::move(legs_);
    legs_ = fresh;
  }
  if (!previous) return;
  NodeMap nodes;
  for (const auto& n : hooks_.nodes ? hooks_.nodes() : std::vector<NodePtr>{}) {
    if (n) nodes[n->id()] = n;
  }
  const auto alias = nodeAliasMap(&nodes);
  const bool realtime = !hooks_.realtime || hooks_.realtime();
  std::vector<NodePtr> servers;
  auto collect = [&](const std::string& name) {
    auto a = alias.find(name);
    if (a == alias.end()) return;
    auto n = nodes.find(a->second);
    if (n == nodes.end()) return;
    if (std::find(servers.begin(), servers.end(), n->second) == servers.end()) servers.push_back(n->second);
  };
  for (const auto& [key, now] : fresh) {
    auto it = previous->find(key);
    if (it == previous->end()) continue;
    const bool flipped = (it->second.loss < 100) != (now.loss < 100);
    // serverLegChanged is called first so that the bands keep following the latencies while
    // realtime is off, when only a leg reaching or leaving 100 percent loss queues relays.
    if (!serverLegChanged(key, it->second, now) || !(realtime || flipped)) continue;
    collect(now.nodeID);
    collect(now.edgeID);
  }
  if (servers.empty()) return;
  if (hooks_.debug)
    hooks_.debug("routes: server latencies changed on " + std::to_string(servers.size()) +
                 " server(s), rebuilding their relays");
  for (const auto& s : servers) queueRelayRebuild(relaysUsingServer(*s, false));
}

}  // namespace velkor::coordinator::freshness
