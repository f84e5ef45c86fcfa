/*
 * Keeps the latest table of legs between servers and uses it to filter relay paths and to estimate
 * the latency of each step. Queries copy the table and the node list, build an index from them and
 * work on that snapshot, so a check or ping function already handed out doesn't see later changes.
 * After a new table is set, applyServerRouteChange filters the stored relay routes again and
 * announces those that lost paths. Refetching runs in counted tasks, from a periodic loop or from
 * a delayed request that later requests push back, and stops being started once the context has
 * ended.
 */
#include "coordinator/relays/serverroutes.h"

#include <algorithm>

#include "common/metadata/addr.h"
#include "coordinator/optimize/relaykeys.h"
#include "runtime/counted.h"
#include "data/records.h"
#include "runtime/chan.h"

namespace velkor::coordinator {

using common::logger::Level;

namespace {

using AddrMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// Every address of a node to the ids of the nodes that have it.
AddrMap addressMap(const NodeMap& nodes) {
  AddrMap out;
  for (const auto& [id, n] : nodes) {
    if (!n) continue;
    // Addresses needn't be unique: two nodes sharing one both end up in its list, and the queries
    // then try each id.
    if (!n->ipv4().empty()) out[n->ipv4()].push_back(n->id());
    if (!n->ipv6().empty()) out[n->ipv6()].push_back(n->id());
  }
  return out;
}

const std::vector<std::string>* idsOf(const AddrMap& m, std::string_view addr) {
  auto it = m.find(addr);
  return it == m.end() ? nullptr : &it->second;
}

// The index is nested by IP version, destination and source, in that order. The returned pointer
// belongs to the index and is valid only as long as the index lives.
const data::Route* legOf(const RouteIndex& index, int ver, const std::string& dest, const std::string& src) {
  auto v = index.find(ver);
  if (v == index.end()) return nullptr;
  auto d = v->second.find(dest);
  if (d == v->second.end()) return nullptr;
  auto s = d->second.find(src);
  return s == d->second.end() ? nullptr : s->second.get();
}

}  // namespace

std::string ipVersionEnumName(int v) {
  switch (v) {
    case ::data::IPV4: return "IPV4";
    case ::data::IPV6: return "IPV6";
    case ::data::IP_NONE: return "IP_NONE";
    default: return std::to_string(v);
  }
}

// Latency and loss are left out and the legs are sorted, so a table with new measurements or
// another order gives the same key; only added, removed or altered legs change it.
std::string serverRouteLegsKey(const RouteTable& table) {
  std::vector<std::string> legs;
  legs.reserve(table.size());
  for (const auto& r : table) {
    if (!r) continue;
    legs.push_back(ipVersionEnumName(r->ip_version()) + "|" + r->edge_id() + "|" + r->node_id());
  }
  std::sort(legs.begin(), legs.end());
  std::string key;
  for (size_t i = 0; i < legs.size(); i++) {
    if (i) key += ",";
    key += legs[i];
  }
  return key;
}

// "a->b" gives the hops a and b, an empty key gives no hops, and "a->" ends with a hop whose ip is
// empty.
data::NodeRoute nodeRouteFromPathKey(std::string_view key) {
  data::NodeRoute route;
  if (key.empty()) return route;
  size_t start = 0;
  for (;;) {
    size_t at = key.find("->", start);
    route.add_hops()->set_ip(std::string(key.substr(start, at == std::string_view::npos ? key.npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return route;
}

ServerRoutes::ServerRoutes(ServerRouteHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

void ServerRoutes::Log(Level level, const std::string& text) {
  if (hooks_.logger) hooks_.logger->Log(level, text);
}

bool ServerRoutes::Spawn(const char* name, std::function<void()> fn) {
  // The hooks reach into the coordinator: no new work once its context ended.
  Error err;
  // Passing shared_from_this() keeps the object alive for the task, which is why the task bodies
  // can capture a plain this. The object must be owned by a shared_ptr.
  const bool started = runtime::SpawnCountedUnlessEnded(hooks_.ctx, tasks_, shared_from_this(), name, std::move(fn), &err);
  if (err) Log(Level::kDebug, std::string(name) + ": " + err.Text());
  return started;
}

bool ServerRoutes::setServerRoutes(RouteTable table) {
  std::string key = serverRouteLegsKey(table);
  std::unique_lock lock(mu_);
  // The table is replaced even when the key is the same, so that serverLegPings works with the
  // newest latencies; the result only tells whether the set of legs changed.
  routes_ = std::move(table);
  bool changed = key != routes_key_;
  routes_key_ = std::move(key);
  return changed;
}

RouteTable ServerRoutes::serverRoutes() {
  std::shared_lock lock(mu_);
  return routes_;
}

NodeMap ServerRoutes::nodeSnapshot() { return hooks_.nodes ? hooks_.nodes() : NodeMap{}; }

// Takes node ids, whereas serverLegPings takes addresses. A leg in either IP version is enough,
// but only in the direction from -> to.
bool ServerRoutes::hasServerLeg(std::string_view from, std::string_view to) {
  if (!hooks_.nodes) return false;
  NodeMap nodes = nodeSnapshot();
  RouteIndex index = buildRouteIndexByDestForNodes(serverRoutes(), &nodes);
  for (int v : {4, 6})
    if (legOf(index, v, std::string(to), std::string(from))) return true;
  return false;
}

LegCheck ServerRoutes::serverLegCheck() {
  RouteTable table = serverRoutes();
  // Returns an empty function when there is nothing to check against, so callers have to test it
  // before calling; relayRouteWithinServerRoutes then leaves the route as it is.
  if (table.empty() || !hooks_.nodes) return nullptr;
  NodeMap nodes = nodeSnapshot();
  auto index = std::make_shared<const RouteIndex>(buildRouteIndexByDestForNodes(table, &nodes));
  auto addrs = std::make_shared<const AddrMap>(addressMap(nodes));
  return [index, addrs](std::string_view relay_id, const data::NodeRoute* path) {
    if (!path) return false;
    int n = path->hops_size();
    const std::vector<std::string> relay{std::string(relay_id)};
    // A path with one hop has no step between servers and passes without a lookup.
    for (int i = 0; i + 1 < n; i++) {
      const auto* src = idsOf(*addrs, path->hops(i).ip());
      // A step with an address that no known node has can't be judged, so it is let through.
      if (!src || src->empty()) continue;
      // The last step ends at the relay, so its id is used directly and the relay's own address
      // needn't be known. For a->b->r, step 0 looks up the ids of a and b, and step 1 looks up b
      // against relay_id.
      const std::vector<std::string>* dst =
          (i + 2 == n && !relay_id.empty()) ? &relay : idsOf(*addrs, path->hops(i + 1).ip());
      if (!dst || dst->empty()) continue;
      bool found = false;
      for (const auto& [ver, by_dest] : *index) {
        for (const auto& d : *dst) {
          auto di = by_dest.find(d);
          if (di == by_dest.end()) continue;
          for (const auto& s : *src)
            if (di->second.count(s)) found = true;
        }
      }
      if (!found) return false;
    }
    return true;
  };
}

RelayRoutePtr ServerRoutes::relayRouteWithinServerRoutes(std::string_view relay_id, RelayRoutePtr route) {
  if (!route) return nullptr;
  LegCheck check = serverLegCheck();
  if (!check) return route;
  std::string relay = relay_id.empty() ? route->tag() : std::string(relay_id);
  std::vector<int> kept;
  for (int i = 0; i < route->routes_size(); i++)
    if (check(relay, &route->routes(i))) kept.push_back(i);
  // Handing back the same pointer is how applyServerRouteChange recognises that nothing was
  // dropped. Otherwise a new record is built, since the old one may be shared; it can end up with
  // no paths at all.
  if (static_cast<int>(kept.size()) == route->routes_size()) return route;
  auto copy = std::make_shared<data::RelayRoute>();
  copy->set_tag(route->tag());
  copy->set_addr(route->addr());
  for (int i : kept) *copy->add_routes() = route->routes(i);
  return copy;
}

RelayRoutePtr ServerRoutes::allowedRelayRoute(std::string_view relay_id, RelayRoutePtr route) {
  RelayRoutePtr r = relayRouteWithinServerRoutes(relay_id, std::move(route));
  if (r && hooks_.without_dead_entries) r = hooks_.without_dead_entries(relay_id, r);
  return r;
}

void ServerRoutes::applyServerRouteChange() {
  if (!hooks_.relay_routes || !hooks_.replace_relay_route) return;
  RelayRoutePatch changed;
  std::set<std::string> relays;
  for (const auto& [key, snap] : hooks_.relay_routes()) {
    if (!snap) continue;
    std::string relay = relayOfStoredRoute(key, snap.get());
    // Stores the filtered record only over the record it came from: a
    // record written meanwhile is filtered again instead of overwritten.
    RelayRoutePtr current = snap, result;
    bool stored = false;
    // Each failed replace reads the record again and filters that one. The loop ends without
    // storing when nothing needs dropping, when the key is gone, or after eight lost races.
    for (int attempt = 0; attempt < 8 && current; attempt++) {
      result = relayRouteWithinServerRoutes(relay, current);
      if (result == current) break;
      if (hooks_.replace_relay_route(key, current, result)) {
        stored = true;
        break;
      }
      current = hooks_.relay_route ? hooks_.relay_route(key) : nullptr;
      if (current) relay = relayOfStoredRoute(key, current.get());
    }
    if (!stored) continue;
    // Here current is the record that was actually replaced: 3 paths before and 1 after are logged
    // as 2 lost.
    int dropped = current->routes_size() - result->routes_size();
    Log(Level::kInfo, "routes: " + std::to_string(dropped) + " path(s) to relay " + relay +
                          " lost their server route (" + key + "); moving off them");
    if (hooks_.notify_relay_route_updated) hooks_.notify_relay_route_updated(key, result);
    changed[key] = result;
    // A set, because one relay can have several stored keys and needs only one refresh.
    relays.insert(relay);
  }
  if (changed.empty()) return;
  if (hooks_.emit) hooks_.emit("relay-routes", changed);
  for (const auto& r : relays) {
    if (!hooks_.lost_route_refresh) break;
    Spawn("routes-lost-refresh", [this, r] { hooks_.lost_route_refresh(r); });
  }
}

LegPings ServerRoutes::serverLegPings() {
  RouteTable table = serverRoutes();
  // Unlike serverLegCheck this gives a callable function in every case, with -1 standing for an
  // unknown latency.
  if (table.empty() || !hooks_.nodes) return [](std::string_view, std::string_view) { return int32_t{-1}; };
  NodeMap nodes = nodeSnapshot();
  auto index = std::make_shared<const RouteIndex>(buildRouteIndexByDestForNodes(table, &nodes));
  auto addrs = std::make_shared<const AddrMap>(addressMap(nodes));
  return [index, addrs](std::string_view from, std::string_view to) -> int32_t {
    auto a = common::metadata::ParseAddr(to);
    // The destination decides the IP version. An IPv4-mapped IPv6 address counts as version 4, and
    // so does text that doesn't parse.
    int ver = !a.IsValid() || a.Unmap().Is4() ? 4 : 6;
    const auto* dst = idsOf(*addrs, to);
    const auto* src = idsOf(*addrs, from);
    if (!dst || !src) return -1;
    int64_t best = -1;
    for (const auto& d : *dst) {
      for (const auto& s : *src) {
        const data::Route* leg = legOf(*index, ver, d, s);
        // A leg with full loss or a latency of 0 offers no usable measurement and must not win as
        // the fastest.
        if (!leg || leg->packet_loss() >= 100 || leg->avg_latency() == 0) continue;
        if (best < 0 || leg->avg_latency() < best) best = leg->avg_latency();
      }
    }
    if (best < 0) return -1;
    // The lower bound of 1 keeps a real result apart from 0 and -1, and the upper bound makes the
    // narrowing cast fit.
    return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(best, INT32_MAX)));
  };
}

std::shared_ptr<data::NodeRoute> ServerRoutes::routeFromPathKey(std::string_view key) {
  auto route = std::make_shared<data::NodeRoute>(nodeRouteFromPathKey(key));
  LegPings pings = serverLegPings();
  // Starts at hop 1 because each latency belongs to the step into that hop: for a->b->c, b gets
  // the ping a->b and c gets b->c. The first hop has no step before it and is left unset.
  for (int i = 1; i < route->hops_size(); i++)
    route->mutable_hops(i)->set_latency(pings(route->hops(i - 1).ip(), route->hops(i).ip()));
  return route;
}

void ServerRoutes::startRoutesRefreshLoop() {
  // Later calls do nothing, so there is one loop per object. Its first refetch comes a full period
  // after the start, not at once.
  std::call_once(loop_once_, [this] {
    Spawn("routes-refresh", [this] {
      auto ticker = runtime::Ticker::New(clock_, kRoutesRefreshPeriod);
      int ticks = 0;
      for (;;) {
        std::optional<runtime::MonoTime> tick;
        runtime::RecvCase ticked(ticker->C(), tick);
        runtime::SignalCase done(hooks_.ctx.Done());
        if (runtime::Select({&done, &ticked}) == 0) break;
        refetchRoutes();
        ticks++;
        if (ticks % 2 == 0) checkAccount();
        // Stored after the work, so whoever sees Ticks() at 2 knows that the second refetch and
        // the account check have returned.
        ticks_.store(ticks);
      }
      ticker->Stop();
    });
  });
}

// The clock is the coordinator's and may go before this object does (its
// last holder can be a task ending after the close waited for it): the
// refetch is a plain clock entry that holds only a weak reference, never
// cancelled, and none is made once the context ended.
void ServerRoutes::scheduleRoutesRefetch() {
  if (hooks_.ctx.Err()) return;
  std::lock_guard lock(refresh_mu_);
  // Each request moves the due time, but only one clock entry is kept. With requests at 0 s and 15
  // s, the entry fires at 20 s, finds 35 s due and arms itself again for then.
  refetch_due_ = clock_.Now() + kRoutesRefetchDelay;
  if (refetch_armed_) return;
  refetch_armed_ = true;
  ArmRefetchLocked();
}

// The caller must hold refresh_mu_, since refetch_due_ is read here.
void ServerRoutes::ArmRefetchLocked() {
  std::weak_ptr<ServerRoutes> weak = weak_from_this();
  clock_.Schedule(refetch_due_, [weak] {
    if (auto self = weak.lock()) self->RefetchDue();
  });
}

void ServerRoutes::RefetchDue() {
  {
    std::lock_guard lock(refresh_mu_);
    // A later request moved the refetch on.
    if (clock_.Now() < refetch_due_) {
      ArmRefetchLocked();
      return;
    }
    // Cleared before the refetch starts, so a request arriving while it runs arms a new one
    // instead of being lost.
    refetch_armed_ = false;
  }
  Spawn("routes-refetch", [this] { refetchRoutes(); });
}

void ServerRoutes::refetchRoutes() {
  if (!hooks_.link_status || hooks_.link_status() != 1 || !hooks_.update_routes) return;
  if (Error err = hooks_.update_routes()) Log(Level::kDebug, "routes refresh: " + err.Text());
}

void ServerRoutes::checkAccount() {
  if (!hooks_.link_status || hooks_.link_status() != 1 || !hooks_.fetch_account) return;
  std::optional<AccountCheck> got = hooks_.fetch_account();
  if (!got) return;
  bool changed;
  {
    std::lock_guard lock(refresh_mu_);
    // The first account only sets the baseline, as an empty key means that none was seen yet; a
    // later, different text counts as a change.
    changed = !account_key_.empty() && account_key_ != got->json;
    account_key_ = got->json;
  }
  // Runs after refresh_mu_ is released, because the callback leads out of this class and the mutex
  // is a leaf lock.
  if (changed && got->refresh) got->refresh();
}

}  // namespace velkor::coordinator
