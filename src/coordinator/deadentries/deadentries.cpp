/*
 * Keeps timed bans on tunnel entries and suspect servers and applies them to relay routes.
 * DeadEntries holds the tables behind one mutex; DeadEntryDesk adds the clock, logging and hooks,
 * and calls the hooks outside that mutex. A report passes through ReportDeadEntry into report(),
 * which needs two pieces of evidence before it bans. A ban on every internet re-filters the stored
 * routes and asks for a fresh optimisation, while a ban on one interface leaves them alone and
 * takes effect in RoutesUsableOn. Bans carry end times and are removed by later lookups, so no
 * timer is involved.
 */
#include "coordinator/deadentries/deadentries.h"

#include <algorithm>
#include <set>
#include <utility>

#include "coordinator/optimize/relaykeys.h"
#include "data/coordinator.pb.h"
#include "json/badoption/duration.h"

namespace velkor::coordinator::deadentries {

using common::logger::Level;

// A witness reads "iface|rest": "eth0|s1" gives "eth0", and one without a bar gives an empty view,
// which report() takes as an unknown interface. The view points into witness and must not outlive
// it.
std::string_view WitnessIface(std::string_view witness) {
  size_t bar = witness.find('|');
  return bar == std::string_view::npos ? std::string_view() : witness.substr(0, bar);
}

namespace {

// Builds the table keys: "relay|entry", and joined once more "relay|entry|iface". Keys are split
// again at the bars, so the relay id and the entry must hold none.
std::string Join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append("|").append(b);
  return out;
}

// Whether the ban under key is in force; an ended one is deleted.
template <class M>
bool InForce(M& table, std::string_view key, runtime::MonoTime now) {
  // The end is exclusive: a ban ending at 600 is in force at 599 and gone at 600. The lookup may
  // erase, so callers hold the lock even for a query.
  auto it = table.find(key);
  if (it == table.end()) return false;
  if (now < it->second) return true;
  table.erase(it);
  return false;
}

std::string BanText() { return json::badoption::DurationString(kBanTime.count()); }

// A filter only drops and reorders paths: the same hops in the same order
// with the same transports is the same record for the sessions.
bool SamePaths(const data::RelayRoute& a, const data::RelayRoute& b) {
  if (a.routes_size() != b.routes_size()) return false;
  for (int i = 0; i < a.routes_size(); i++) {
    const auto& x = a.routes(i);
    const auto& y = b.routes(i);
    if (x.hops_size() != y.hops_size() || x.tcp_available() != y.tcp_available() ||
        x.udp_available() != y.udp_available())
      return false;
    for (int h = 0; h < x.hops_size(); h++)
      if (x.hops(h).ip() != y.hops(h).ip()) return false;
  }
  return true;
}

}  // namespace

// ---- DeadEntries ----

void DeadEntries::noteRelayDropped(const std::string& key, DroppedRelay relay) {
  std::lock_guard lock(mu_);
  // A later drop under the same key replaces the earlier record, which has no end time, unlike a
  // ban.
  relays_[key] = std::move(relay);
}

std::optional<DroppedRelay> DeadEntries::clearRelayDropped(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = relays_.find(key);
  if (it == relays_.end()) return std::nullopt;
  DroppedRelay out = std::move(it->second);
  relays_.erase(it);
  return out;
}

void DeadEntries::noteAlive(std::string_view server, Time now) {
  if (server.empty()) return;
  std::lock_guard lock(mu_);
  alive_[std::string(server)] = now;
  // A sign of life ends the suspicion at once, without waiting for the ban to run out.
  if (auto it = servers_.find(server); it != servers_.end()) servers_.erase(it);
}

bool DeadEntries::aliveWithin(const std::vector<std::string>& servers, runtime::Duration span, Time now) {
  std::lock_guard lock(mu_);
  for (const auto& s : servers) {
    auto it = alive_.find(s);
    if (it != alive_.end() && now - it->second < span) return true;
  }
  return false;
}

void DeadEntries::banServer(std::string_view server, Time now) {
  if (server.empty()) return;
  std::lock_guard lock(mu_);
  // A repeated ban starts the full kBanTime over, unlike an entry's ban in report().
  servers_[std::string(server)] = now + kBanTime;
}

bool DeadEntries::clearServer(std::string_view server) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return false;
  servers_.erase(it);
  return true;
}

// Needs mu_ held by the caller, since it may erase.
bool DeadEntries::serverBannedLocked(std::string_view server, Time now) { return InForce(servers_, server, now); }

bool DeadEntries::serverBanned(std::string_view server, Time now) {
  std::lock_guard lock(mu_);
  return serverBannedLocked(server, now);
}

bool DeadEntries::throughDeadServer(const data::NodeRoute& route, Time now) {
  if (route.hops_size() < 2) return false;
  std::lock_guard lock(mu_);
  if (servers_.empty()) return false;
  // The last hop is where the path ends, not an edge it passes through, so it is left out: with
  // three hops only 0 and 1 are looked up.
  for (int h = 0; h + 1 < route.hops_size(); h++)
    if (serverBannedLocked(route.hops(h).ip(), now)) return true;
  return false;
}

// Records one witness against the entry and decides on bans. Say eth0 and wlan0 are connected.
// "eth0|s1" alone bans nothing; "eth0|s2" makes two on eth0, so the pair is banned there, but
// wlan0 is not covered yet. "wlan0|s3" then covers both, and the pair is banned everywhere. The
// same witness again only refreshes its time and adds no evidence.
ReportOutcome DeadEntries::report(std::string_view relay_id, std::string_view entry, std::string_view witness,
                                  const std::vector<std::string>& internets, Time now) {
  std::string pair = Join(relay_id, entry);
  std::lock_guard lock(mu_);
  // A pair already banned gathers no evidence, and its ban is not extended.
  if (InForce(banned_, pair, now)) return {};

  auto& seen = seen_[pair];
  for (auto it = seen.begin(); it != seen.end();) {
    // Old evidence goes before the new is added, so what is counted below lies within
    // kEvidenceWindow of now.
    if (now - it->second > kEvidenceWindow)
      it = seen.erase(it);
    else
      ++it;
  }
  seen[std::string(witness)] = now;

  std::string_view w = WitnessIface(witness);
  int same = 0;
  std::set<std::string, std::less<>> covered;
  for (const auto& [other, at] : seen) {
    std::string_view oi = WitnessIface(other);
    if (oi == w) same++;
    covered.emplace(oi);
  }
  size_t evidence = seen.size();
  for (const auto& name : internets) {
    // A ban still in force on an interface stands in for witnesses that have aged out: if both
    // eth0 witnesses are gone, one on wlan0 plus the eth0 ban still makes evidence 2. An interface
    // with a live witness is not counted again.
    if (!InForce(bannedOn_, Join(pair, name), now)) continue;
    if (covered.insert(name).second) evidence++;
  }

  ReportOutcome out;
  if (!w.empty() && same >= 2) {
    std::string on = Join(pair, w);
    if (!InForce(bannedOn_, on, now)) {
      bannedOn_[on] = now + kBanTime;
      out.bannedOnInterface = true;
    }
  }
  if (evidence < 2) return out;
  // With no interface named or no list to check against, coverage cannot be judged and two pieces
  // of evidence suffice.
  bool everywhere = w.empty() || internets.empty() ||
                    std::all_of(internets.begin(), internets.end(),
                                [&](const std::string& n) { return covered.count(n) > 0; });
  if (!everywhere) return out;

  // The wide ban replaces the finer records, so when it ends the pair starts with no evidence
  // against it.
  seen_.erase(pair);
  // The closing bar keeps "r1|e1" from also matching "r1|e12|eth0". Matching keys lie side by side
  // in the ordered map, so the loop can stop at the first other key.
  std::string prefix = pair + "|";
  for (auto it = bannedOn_.lower_bound(prefix); it != bannedOn_.end() && it->first.starts_with(prefix);)
    it = bannedOn_.erase(it);
  banned_[pair] = now + kBanTime;
  return {false, true};
}

bool DeadEntries::isBanned(std::string_view relay_id, std::string_view entry, Time now) {
  std::string pair = Join(relay_id, entry);
  std::lock_guard lock(mu_);
  return InForce(banned_, pair, now);
}

bool DeadEntries::isBannedOn(std::string_view relay_id, std::string_view entry, std::string_view iface, Time now) {
  // isBanned takes and releases mu_ itself, so it runs before the lock below.
  if (isBanned(relay_id, entry, now)) return true;
  std::string key = Join(Join(relay_id, entry), iface);
  std::lock_guard lock(mu_);
  return InForce(bannedOn_, key, now);
}

// A cheap gate for RoutesUsableOn; it may still say true for bans that have ended, and isBannedOn
// then decides.
bool DeadEntries::anyBannedOn() {
  std::lock_guard lock(mu_);
  return !bannedOn_.empty();
}

DeadEntrySnapshot DeadEntries::snapshot(Time now) {
  DeadEntrySnapshot s;
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : relays_) s.relays.emplace(k, v);
  for (const auto& [k, end] : servers_)
    if (now < end) s.servers.emplace(k, end);
  for (const auto& [k, end] : banned_)
    if (now < end) s.banned.emplace(k, end);
  for (const auto& [k, end] : bannedOn_)
    if (now < end) s.bannedOn.emplace(k, end);
  for (const auto& [k, at] : alive_) s.alive.emplace(k, at);
  return s;
}

DeadEntries::Cleared DeadEntries::clearEntry(std::string_view key) {
  Cleared c;
  std::lock_guard lock(mu_);
  if (auto it = banned_.find(key); it != banned_.end()) {
    banned_.erase(it);
    c.everywhere = true;
  }
  if (auto it = bannedOn_.find(key); it != bannedOn_.end()) {
    bannedOn_.erase(it);
    c.on = true;
  }
  return c;
}

// ---- DeadEntryDesk ----

DeadEntryDesk::DeadEntryDesk(DeskHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

void DeadEntryDesk::Log(const std::string& text) {
  if (hooks_.logger) hooks_.logger->Log(Level::kInfo, text);
}

// Without a spawn hook the work runs at once on the caller's thread, so callers must not hold a
// lock that fn needs.
void DeadEntryDesk::Spawn(const char* name, std::function<void()> fn) {
  if (hooks_.spawn)
    hooks_.spawn(name, std::move(fn));
  else
    fn();
}

bool DeadEntryDesk::RelayAddrIs(std::string_view relay_id, std::string_view addr) {
  if (!hooks_.nodes || addr.empty()) return false;
  NodeMap nodes = hooks_.nodes();
  auto it = nodes.find(std::string(relay_id));
  if (it == nodes.end() || !it->second) return false;
  const auto& n = *it->second;
  return n.ipv4() == addr || (n.has_ipv6() && n.ipv6() == addr);
}

void DeadEntryDesk::ReportDeadEntry(std::string_view route_key, std::string_view entry, std::string_view witness) {
  std::string relay = relayIDOfRouteKey(route_key);
  if (relay.empty() || entry.empty() || witness.empty()) return;
  // An entry that is the relay's own address is no separate hop that could be left out.
  if (RelayAddrIs(relay, entry)) return;
  std::string_view w = WitnessIface(witness);
  // A faulted internet, not the entry, is to blame.
  if (!w.empty() && hooks_.interface_internet_fault && hooks_.interface_internet_fault(w)) return;
  std::vector<std::string> internets = hooks_.connected_internets ? hooks_.connected_internets()
                                                                  : std::vector<std::string>{};
  ReportOutcome r = record_.report(relay, entry, witness, internets, Now());
  std::string e(entry), wi(w);
  if (r.bannedOnInterface)
    Log("routes: entry " + e + " carries nothing to relay " + relay + " on " + wi +
        " for two sessions; leaving it out of legs on " + wi + " for " + BanText());
  if (!r.bannedEverywhere) return;
  Log("routes: entry " + e + " carries nothing to relay " + relay + " on every internet; leaving it out of its routes for " +
      BanText());
  // Stored routes are filtered right away; the optimisation is spawned after that, with its own
  // copy of relay because it can outlive this call.
  RepublishRelayRoutes(relay);
  Spawn("dead-entry-optimize", [this, relay] {
    if (hooks_.optimize_relay_fresh) hooks_.optimize_relay_fresh(relay);
  });
}

adapter::RefList<data::NodeRoute> DeadEntryDesk::RoutesUsableOn(std::string_view route_key, std::string_view iface,
                                                                adapter::RefList<data::NodeRoute> routes) {
  if (routes.empty() || iface.empty() || !record_.anyBannedOn()) return routes;
  std::string relay = relayIDOfRouteKey(route_key);
  auto now = Now();
  adapter::RefList<data::NodeRoute> kept;
  kept.reserve(routes.size());
  bool dropped = false;
  for (const auto& r : routes) {
    // A route with one hop has no separate entry and is kept, as is a null one.
    if (r && r->hops_size() >= 2 && !r->hops(0).ip().empty() &&
        record_.isBannedOn(relay, r->hops(0).ip(), iface, now)) {
      dropped = true;
      continue;
    }
    kept.push_back(r);
  }
  // A filter that would leave no route never applies.
  if (dropped && !kept.empty()) return kept;
  return routes;
}

// Drops paths whose first hop is banned and puts those through a suspect server last. With paths
// A, B, C, where A crosses a suspect and B's entry is banned, the result is C, A. The input is
// never altered: a change gives a copy.
RelayRoutePtr DeadEntryDesk::WithoutDeadEntries(std::string_view relay_id, RelayRoutePtr route) {
  if (!route || route->routes_size() == 0) return route;
  auto now = Now();
  std::vector<const data::NodeRoute*> kept, suspect;
  for (const auto& p : route->routes()) {
    if (p.hops_size() >= 1 && !p.hops(0).ip().empty() && record_.isBanned(relay_id, p.hops(0).ip(), now)) continue;
    (record_.throughDeadServer(p, now) ? suspect : kept).push_back(&p);
  }
  kept.insert(kept.end(), suspect.begin(), suspect.end());
  // With every path banned the route goes back unfiltered, so the relay is not left without a
  // path.
  if (kept.empty()) return route;
  bool same = static_cast<int>(kept.size()) == route->routes_size();
  for (size_t i = 0; same && i < kept.size(); i++) same = kept[i] == &route->routes(static_cast<int>(i));
  // The same pointer back tells RepublishRelayRoutes that nothing changed, which saves a store and
  // a notification.
  if (same) return route;
  auto copy = std::make_shared<data::RelayRoute>(*route);
  copy->clear_routes();
  for (const auto* p : kept) *copy->add_routes() = *p;
  return copy;
}

std::vector<std::shared_ptr<const data::NodeRoute>> DeadEntryDesk::SuspectServersLast(
    std::vector<std::shared_ptr<const data::NodeRoute>> routes) {
  auto now = Now();
  std::stable_partition(routes.begin(), routes.end(), [&](const std::shared_ptr<const data::NodeRoute>& r) {
    // Null routes count as unsuspected and stay in front; within each group the order is kept.
    return !r || !record_.throughDeadServer(*r, now);
  });
  return routes;
}

void DeadEntryDesk::RepublishRelayRoutes(std::string_view relay_id) {
  if (!hooks_.relay_routes || !hooks_.store_relay_route) return;
  // The dash keeps relay r1 from matching keys that start with "r12-".
  std::string prefix = std::string(relay_id) + "-";
  for (const auto& [key, route] : hooks_.relay_routes()) {
    if (!route || !key.starts_with(prefix)) continue;
    RelayRoutePtr allowed =
        hooks_.allowed_relay_route ? hooks_.allowed_relay_route(relay_id, route) : WithoutDeadEntries(relay_id, route);
    if (!allowed || allowed == route || SamePaths(*allowed, *route)) continue;
    hooks_.store_relay_route(key, allowed);
    if (hooks_.notify_relay_route_updated) hooks_.notify_relay_route_updated(key, allowed);
  }
}

int64_t DeadEntryDesk::PathsThrough(const RelayRoutePatch& routes, std::string_view addr) {
  int64_t n = 0;
  for (const auto& [key, route] : routes) {
    if (!route) continue;
    for (const auto& p : route->routes()) {
      for (int h = 0; h + 1 < p.hops_size(); h++) {
        if (p.hops(h).ip() == addr) {
          n++;
          // A path that meets addr twice still counts once.
          break;
        }
      }
    }
  }
  return n;
}

std::vector<adapter::DeadServerRecord> DeadEntryDesk::DeadServers() {
  DeadEntrySnapshot s = record_.snapshot(Now());
  // Names and path counts come from the concurrent stores, after unlocking.
  NodeMap nodes = hooks_.nodes ? hooks_.nodes() : NodeMap{};
  RelayRoutePatch routes = hooks_.relay_routes ? hooks_.relay_routes() : RelayRoutePatch{};
  auto serverName = [&](const std::string& addr) -> std::string {
    if (addr.empty()) return {};
    for (const auto& [id, n] : nodes)
      if (n && (n->ipv4() == addr || (n->has_ipv6() && n->ipv6() == addr))) return n->name();
    return {};
  };
  auto nodeName = [&](const std::string& id) -> std::string {
    auto it = nodes.find(id);
    return it != nodes.end() && it->second ? it->second->name() : id;
  };
  // Every time of the view from one reading of both clocks: a ban's span is
  // then the ban's, not the ban's and the time between two readings.
  const runtime::WallTime wallNow = clock_.Wall();
  const runtime::MonoTime monoNow = clock_.Now();
  auto unixMs = [&](runtime::MonoTime t) -> int64_t {
    // A time is carried over as its distance from monoNow: one 600 s ahead becomes wallNow plus
    // 600000 ms, and a past one gets a negative distance.
    return std::chrono::duration_cast<std::chrono::milliseconds>((wallNow + (t - monoNow)).time_since_epoch()).count();
  };
  auto lastAlive = [&](const std::string& addr) -> int64_t {
    auto it = s.alive.find(addr);
    return it == s.alive.end() ? 0 : unixMs(it->second);
  };

  std::vector<adapter::DeadServerRecord> rows;
  for (const auto& [key, d] : s.relays) {
    adapter::DeadServerRecord r;
    r.Kind = "relay";
    r.Key = key;
    r.Server = d.addr;
    r.ServerName = serverName(d.addr);
    r.Relay = d.relayID;
    r.RelayName = nodeName(d.relayID);
    r.Network = d.network;
    r.Since = unixMs(d.at);
    r.LastAlive = lastAlive(d.addr);
    r.Paths = d.paths;
    r.Reason = "relay service silent on every path in every round of the full verify, while other relays answered";
    rows.push_back(std::move(r));
  }
  for (const auto& [addr, end] : s.servers) {
    adapter::DeadServerRecord r;
    r.Kind = "server";
    r.Key = addr;
    r.Server = addr;
    r.ServerName = serverName(addr);
    // banServer stores only the end, so the start is worked back from it.
    r.Since = unixMs(end - kBanTime);
    r.Until = unixMs(end);
    r.LastAlive = lastAlive(addr);
    r.Paths = PathsThrough(routes, addr);
    r.Reason = "its relay answered on no path: paths through it as an edge are tried and used last";
    rows.push_back(std::move(r));
  }
  auto entryRow = [&](const std::string& key, runtime::MonoTime end) {
    // For "r1|e1|eth0" the bars are at 2 and 5, giving r1, the 2 characters from 3 (e1), and eth0.
    // For "r1|e1" b is npos, so the server runs to the end and Network stays empty, which picks
    // the wording of Reason below.
    size_t a = key.find('|');
    size_t b = a == std::string::npos ? std::string::npos : key.find('|', a + 1);
    adapter::DeadServerRecord r;
    r.Kind = "entry";
    r.Key = key;
    r.Relay = key.substr(0, a);
    r.Server = a == std::string::npos ? std::string() : key.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    r.Network = b == std::string::npos ? std::string() : key.substr(b + 1);
    r.ServerName = serverName(r.Server);
    r.RelayName = nodeName(r.Relay);
    r.Since = unixMs(end - kBanTime);
    r.Until = unixMs(end);
    r.LastAlive = lastAlive(r.Server);
    r.Paths = PathsThrough(routes, r.Server);
    r.Reason = r.Network.empty() ? "it carried nothing to this relay on every internet: left out of its routes"
                                 : "two sessions saw it carry nothing to this relay on " + r.Network +
                                       ": left out of legs on " + r.Network + " only";
    rows.push_back(std::move(r));
  };
  for (const auto& [key, end] : s.banned) entryRow(key, end);
  for (const auto& [key, end] : s.bannedOn) entryRow(key, end);
  // Newest first; rows of equal start keep the order relay, server, entry.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.Since > y.Since; });
  return rows;
}

bool DeadEntryDesk::ClearDeadServer(std::string_view kind, std::string_view key) {
  std::string k(key);
  if (kind == "entry") {
    auto c = record_.clearEntry(key);
    // WithoutDeadEntries does not look at interface bans, so nothing needs republishing:
    // RoutesUsableOn sees the change at its next call.
    if (c.on) {
      Log("admin: cleared dead entry " + k + "; legs on that internet use it again");
      return true;
    }
    size_t bar = k.find('|');
    if (c.everywhere && bar != std::string::npos && k.find('|', bar + 1) == std::string::npos) {
      Log("admin: cleared dead entry " + k + "; its routes are built again");
      std::string relay = k.substr(0, bar);
      // Filtering cannot bring back paths that were cut earlier; the optimisation spawned next is
      // there for those.
      RepublishRelayRoutes(relay);
      Spawn("dead-entry-optimize", [this, relay] {
        if (hooks_.optimize_relay_fresh) hooks_.optimize_relay_fresh(relay);
      });
      return true;
    }
    return false;
  }
  if (kind == "relay") {
    auto d = record_.clearRelayDropped(key);
    if (!d) return false;
    Log("admin: cleared dropped relay " + k + "; measuring it again");
    // The key need not be the relay's id, so the id comes from the removed record.
    std::string relay = d->relayID;
    Spawn("dropped-relay-refresh", [this, relay] {
      if (hooks_.refresh_watched_relay_route) hooks_.refresh_watched_relay_route(relay, std::chrono::seconds(5), true);
    });
    return true;
  }
  if (kind == "server") {
    if (!record_.clearServer(key)) return false;
    Log("admin: cleared suspect server " + k + "; its paths are used again");
    if (hooks_.republish_through_server) hooks_.republish_through_server(k);
    return true;
  }
  return false;
}

}  // namespace velkor::coordinator::deadentries
