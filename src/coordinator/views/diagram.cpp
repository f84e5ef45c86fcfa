/*
 * Picks the routes that a profile's diagram draws, per interface and across interfaces, and sums
 * them up in an estimate. ProfileDiagram drives the work: live legs, or else routes of relay
 * connections or cached relay routes, become candidates; their hops are filled in, and
 * DiagramRoute then turns a candidate and an interface into a route with latency and loss. The
 * ranking functions choose among these routes and FillDiagram tops up free places with planned
 * ones. The orders they chose are kept in DiagramState under string labels, so the next call for
 * the same watch can hold on to them when latencies move a little. Without candidates the result
 * is a preview of suitable nodes instead.
 */
#include "coordinator/views/diagram.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "coordinator/optimize/paths.h"
#include "data/records.h"

namespace velkor::coordinator::views {

namespace {

// Serves both ways: RelayNodeIDOfTag strips these endings and RelayCacheRoutes appends them. The
// order matters there, since AppendDiagramCand keeps the first candidate of a network and path, so
// a path cached for both address families comes from the ipv4 entry.
constexpr std::string_view kSuffixes[] = {"-ipv4-udp", "-ipv4-tcp", "-ipv6-udp", "-ipv6-tcp"};
constexpr uint32_t kProfileMultipath = 2;
constexpr uint32_t kProfilePreventDisconnect = 64;
constexpr uint32_t kNodeRelay = 32;
constexpr int kModeCity = 3;
constexpr int kModeDirect = 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Zero and negative latencies become one shared value, so unmeasured routes tie on latency and are
// ordered by network and key.
int32_t Measured(const adapter::DiagramRoute& r) { return r.Latency > 0 ? r.Latency : kUnmeasured; }

// Display order with an adjusted latency.
bool DisplayLess(int32_t la, const adapter::DiagramRoute& a, const std::string& ka, int32_t lb,
                 const adapter::DiagramRoute& b, const std::string& kb) {
  // At equal latency udp goes before tcp, and within one network the key decides, which keeps the
  // order the same from call to call.
  if (la != lb) return la < lb;
  if (a.Network == b.Network) return ka < kb;
  return a.Network == "udp" && b.Network != "udp";
}

std::string FirstHop(const adapter::DiagramRoute& r) { return r.Hops.empty() ? std::string() : r.Hops[0].Ip; }

// An unset count reads as 0, so quotas built from it give that network no places.
uint32_t CountFor(const data::ProfileState* state, std::string_view network) {
  if (state == nullptr) return 0;
  if (network == "udp") return state->has_udp_connections() ? state->udp_connections() : 0;
  if (network == "tcp") return state->has_tcp_connections() ? state->tcp_connections() : 0;
  return 0;
}

// A label seen for the first time gets an empty order, which ranks it without any hold on earlier
// choices.
std::vector<std::string>& OrdAt(DiagramState& ds, const std::string& label) { return ds.ifaceOrd[label]; }

// Leaves the network out on purpose of the comparison: udp and tcp over the same path and
// interface share this key, unlike DiagramRouteKey.
std::string HopPairKey(const adapter::DiagramRoute& r) { return r.Iface + "|" + r.PathKey; }

}  // namespace

// A relay without a tag does not count, because the tag is what series and node ids are looked up
// by.
bool ProfileConn::RelayCarried() const { return relay != nullptr && !relay->tag().empty(); }

std::string ProbeTargetKey(const ProbeTarget& t) {
  return t.iface + "|" + t.network + "|" + std::to_string(t.slot) + "|" + t.pathKey;
}

// Result is 1 to 4. Preventing disconnects without multipath forces 1 before the state is looked
// at, so flags 64 with 3 route connections give 1, while flags 66 with 9 give 4. An explicit count
// beats the default hook, and without either the cap is 1.
int ProfileRouteCap(const ViewHooks& hooks, const data::ProfileState* state, const data::Profile* profile) {
  uint32_t cap = 1;
  uint32_t flags = profile ? profile->flags() : 0;
  if ((flags & kProfilePreventDisconnect) != 0 && (flags & kProfileMultipath) == 0) {
    cap = 1;
  } else if (state != nullptr && state->has_route_connections()) {
    cap = std::clamp<uint32_t>(state->route_connections(), 1, 4);
  } else if (hooks.default_route_cap) {
    cap = hooks.default_route_cap(state, profile);
  }
  return static_cast<int>(std::clamp<uint32_t>(cap, 1, 4));
}

// Halves go up in both directions: 2.5 becomes 3 and -2.5 becomes -2.
int32_t RoundHalfUp(float v) { return charts::TruncI32(std::floor(v + 0.5f)); }

// "n1-ipv4-udp" gives "n1". A tag without a known ending comes back unchanged, so a bare node id
// can be passed as a tag, as DiagramCandidates does for a guessed relay.
std::string RelayNodeIDOfTag(std::string_view tag) {
  for (auto s : kSuffixes) {
    if (EndsWith(tag, s)) return std::string(tag.substr(0, tag.size() - s.size()));
  }
  return std::string(tag);
}

std::string NodeRoutePathKey(const data::NodeRoute* route) { return nodeRoutePathKey(route); }

// Rebuilds just the hop addresses: "a->b->c" gives three hops without latencies. A key without an
// arrow gives one hop, and an empty key one hop with an empty address, so LiveDiagramCands skips
// empty keys beforehand.
std::shared_ptr<data::NodeRoute> NodeRouteFromPathKey(std::string_view key) {
  auto r = std::make_shared<data::NodeRoute>();
  size_t start = 0;
  for (;;) {
    size_t at = key.find("->", start);
    // npos as the length takes the remainder of the key, which is the last hop.
    r->add_hops()->set_ip(std::string(key.substr(start, at == std::string_view::npos ? at : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return r;
}

// A pinned id that is present wins outright; one that is gone falls back to the automatic choice.
// The result points into conns and is valid only while that vector is unchanged.
const ProfileConn* PickTopConnection(const std::vector<ProfileConn>& conns, std::string_view pinned,
                                     std::string_view previous) {
  if (conns.empty()) return nullptr;
  if (!pinned.empty()) {
    for (const auto& c : conns) {
      if (c.id == pinned) return &c;
    }
  }
  std::vector<const ProfileConn*> sorted;
  for (const auto& c : conns) sorted.push_back(&c);
  // Being carried by a relay outranks speed, so a slow relay connection goes before a fast direct
  // one. Then higher speed, higher usage and lower latency decide, and full ties keep the order of
  // conns.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ProfileConn* a, const ProfileConn* b) {
    if (a->RelayCarried() != b->RelayCarried()) return a->RelayCarried();
    if (a->speed != b->speed) return a->speed > b->speed;
    if (a->usage != b->usage) return a->usage > b->usage;
    return a->latency < b->latency;
  });
  const ProfileConn* top = sorted[0];
  if (!previous.empty()) {
    for (const auto& c : conns) {
      if (c.id != previous || !c.RelayCarried() || c.id == top->id) continue;
      // Holds the previous relay connection until the new one is both 1.25 times as fast and 2048
      // ahead, so the top does not flip on small changes. From 10000, 12400 is not enough (1.24
      // times) and 12500 is; from 1000, 3000 is not enough, being 2000 ahead.
      bool switch_ok = static_cast<double>(top->speed) >= 1.25 * static_cast<double>(c.speed) &&
                       top->speed - c.speed >= 2048;
      if (!switch_ok) return &c;
      break;
    }
  }
  for (const auto& c : conns) {
    if (c.id == top->id) return &c;
  }
  return top;
}

// The choice is remembered only while nothing is pinned. After unpinning, the earlier automatic
// choice is therefore the one that gets held, and not the pinned connection.
const ProfileConn* TopConnection(DiagramState& state, const std::vector<ProfileConn>& conns) {
  const ProfileConn* top = PickTopConnection(conns, state.pinned, state.topID);
  if (top != nullptr && state.pinned.empty()) state.topID = top->id;
  return top;
}

// One candidate is later made per network returned here. With udp 2 and tcp 0 that is udp alone;
// when route connections are set, or both counts are 0, it is the fallback, which may be empty and
// is then settled by AppendDiagramCand.
std::vector<std::string> PlannedLegNetworks(const data::ProfileState* state, std::string_view fallback) {
  if (state != nullptr && !state->has_route_connections() &&
      (state->has_udp_connections() || state->has_tcp_connections())) {
    std::vector<std::string> out;
    if (state->has_udp_connections() && state->udp_connections() > 0) out.push_back("udp");
    if (state->has_tcp_connections() && state->tcp_connections() > 0) out.push_back("tcp");
    if (!out.empty()) return out;
  }
  return {std::string(fallback)};
}

// The caller shares seen across its calls, so the first tag to bring a network and path keeps it.
// Routes with an empty path key are dropped, since they could not be told apart.
void AppendDiagramCand(std::vector<DiagramCand>& cands, std::set<std::string>& seen, std::string_view tag,
                       std::string_view network, const std::shared_ptr<const data::NodeRoute>& route) {
  std::string path = NodeRoutePathKey(route.get());
  if (path.empty()) return;
  std::string net(network);
  if (net.empty()) {
    // With no network given, tcp is chosen only for a route that offers tcp and no udp; a missing
    // route counts as udp.
    net = route && !route->udp_available() && route->tcp_available() ? "tcp" : "udp";
  }
  std::string key = net + "|" + path;
  if (!seen.insert(key).second) return;
  DiagramCand c;
  c.tag = std::string(tag);
  c.network = net;
  c.pathKey = path;
  c.route = route;
  cands.push_back(std::move(c));
}

// The interface is lowercased so that two spellings of one name share a key. These keys are what
// DiagramState stores between calls, so changing the format drops the held orders.
std::string DiagramRouteKey(const adapter::DiagramRoute& r) { return Lower(r.Iface) + "|" + r.Network + "|" + r.PathKey; }

// A set route count overrides the split. A udp or tcp count that is set to 0 still turns the split
// on, although it grants no places.
bool PlansPerProtocol(const data::ProfileState* state) {
  return state != nullptr && !state->has_route_connections() &&
         (state->has_udp_connections() || state->has_tcp_connections());
}

// Picks up to count routes place by place, letting the route that held a place in previous stay
// unless a clearly better one is free. The caller stores the returned keys and passes them as
// previous next time.
Ranked RankDiagramRoutes(const std::vector<adapter::DiagramRoute>& routes, const std::vector<std::string>& previous,
                         size_t count, bool by_path, bool keep_unmeasured) {
  bool any_measured = std::any_of(routes.begin(), routes.end(), [](const auto& r) { return r.Latency > 0; });
  struct Item {
    const adapter::DiagramRoute* r;
    std::string key;
  };
  std::vector<Item> pool;
  for (const auto& r : routes) {
    // Unmeasured routes go only when a measured one exists; otherwise the list would end up empty
    // before the first measurements arrive.
    if (any_measured && !keep_unmeasured && r.Latency <= 0) continue;
    pool.push_back({&r, DiagramRouteKey(r)});
  }
  std::stable_sort(pool.begin(), pool.end(), [](const Item& a, const Item& b) {
    return DisplayLess(Measured(*a.r), *a.r, a.key, Measured(*b.r), *b.r, b.key);
  });
  std::vector<Item> dedup;
  std::set<std::string> ids, entries;
  for (auto& it : pool) {
    // The pool is sorted by now, so the best route of a group survives. By path, one path counts
    // once across interfaces and networks, and an interface also gets one route per first hop.
    std::string id = by_path ? it.r->PathKey : it.key;
    if (!ids.insert(id).second) continue;
    if (by_path && !entries.insert(Lower(it.r->Iface) + "|" + FirstHop(*it.r)).second) continue;
    dedup.push_back(it);
  }
  std::vector<bool> picked(dedup.size(), false);
  std::vector<size_t> order;
  for (size_t v = 0; order.size() < count; v++) {
    // The size serves as "none left" and ends the picking early when there are fewer routes than
    // places.
    size_t cand = dedup.size();
    for (size_t i = 0; i < dedup.size(); i++) {
      if (!picked[i]) {
        cand = i;
        break;
      }
    }
    if (cand == dedup.size()) break;
    size_t take = cand;
    if (v < previous.size()) {
      for (size_t i = 0; i < dedup.size(); i++) {
        if (picked[i] || dedup[i].key != previous[v]) continue;
        const auto& c = *dedup[cand].r;
        const auto& p = *dedup[i].r;
        bool displace = false;
        // A measured candidate replaces an unmeasured holder at once. Between measured ones it
        // must be at least 5 ms and 1% of the holder's latency better: against 40 ms, 36 is not
        // enough and 35 is; against 1000 ms, 992 fails the 1% test. An unmeasured candidate does
        // not displace a holder.
        if (c.Latency > 0) {
          if (p.Latency <= 0) {
            displace = true;
          } else {
            int32_t excess = p.Latency - c.Latency;
            displace = excess >= 5 && static_cast<float>(excess) >= 0.01f * static_cast<float>(p.Latency);
          }
        }
        if (!displace) take = i;
        break;
      }
    }
    picked[take] = true;
    order.push_back(take);
  }
  // Keys not in previous get its size as position and so go last, in the order picked. With
  // previous A, B and C displacing A, the picks C, B come out as B, C: a survivor does not move
  // behind a newcomer.
  auto pos = [&](const std::string& key) {
    auto it = std::find(previous.begin(), previous.end(), key);
    return static_cast<size_t>(it - previous.begin());
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return pos(dedup[a].key) < pos(dedup[b].key); });
  // Routes are copied because the items point into the caller's vector. Routes and keys stay
  // parallel by index, which RankWithSplit relies on when it joins lists.
  Ranked out;
  for (size_t i : order) {
    out.routes.push_back(*dedup[i].r);
    out.keys.push_back(dedup[i].key);
  }
  return out;
}

// Chooses keys so that interfaces use different paths where possible. Pass 0 wants a path new to
// the whole diagram and a first hop new to the interface and network, pass 1 drops the wish for a
// new first hop, and pass 2 also accepts a path that another interface uses.
std::set<std::string> SpreadDiagramRoutes(const std::vector<adapter::DiagramRoute>& routes,
                                          const data::ProfileState* state, size_t per_iface,
                                          const std::set<std::string>& prev_spread) {
  struct Item {
    const adapter::DiagramRoute* r;
    std::string key;
    int32_t lat;
  };
  std::vector<Item> sorted;
  for (const auto& r : routes) {
    std::string key = DiagramRouteKey(r);
    int32_t lat = Measured(r);
    // Routes chosen last time compete with 5 ms less, so 42 still goes before 38. The discount
    // affects the sorting here and leaves the route's own latency as it is; unmeasured routes get
    // none.
    if (r.Latency > 0 && prev_spread.count(key)) lat -= 5;
    sorted.push_back({&r, std::move(key), lat});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Item& a, const Item& b) {
    return DisplayLess(a.lat, *a.r, a.key, b.lat, *b.r, b.key);
  });
  bool unified = state != nullptr && state->has_route_connections();
  bool per_proto = PlansPerProtocol(state);
  std::set<std::string> chosen, used_paths, iface_paths, iface_entries;
  std::map<std::string, size_t> per_if, per_if_net;
  bool multi_hop = false;
  for (int pass = 0; pass < 3; pass++) {
    for (const auto& it : sorted) {
      const auto& r = *it.r;
      std::string ifc = Lower(r.Iface);
      // With a unified route count, udp and tcp over one path are the same choice; otherwise they
      // count as two.
      std::string path_id = unified ? r.PathKey : r.PathKey + "|" + r.Network;
      std::string entry = ifc + "|" + r.Network + "|" + FirstHop(r);
      if (chosen.count(it.key)) continue;
      if (per_if[ifc] >= per_iface) continue;
      // Under per-protocol counts the quota holds per interface, so a network with count 0 gets no
      // place in the passes.
      if (per_proto && per_if_net[ifc + "|" + r.Network] >= CountFor(state, r.Network)) continue;
      if (iface_paths.count(ifc + "|" + path_id)) continue;
      // At most one route of more than two hops is chosen across the interfaces, and the last pass
      // adds none, so long routes do not fill places for want of better ones.
      if (r.Hops.size() > 2 && (pass == 2 || multi_hop)) continue;
      if (pass < 2 && used_paths.count(path_id)) continue;
      if (pass == 0 && iface_entries.count(entry)) continue;
      chosen.insert(it.key);
      per_if[ifc]++;
      per_if_net[ifc + "|" + r.Network]++;
      used_paths.insert(path_id);
      iface_paths.insert(ifc + "|" + path_id);
      iface_entries.insert(entry);
      if (r.Hops.size() > 2) multi_hop = true;
    }
  }
  // Limits can reject everything, for example when both protocol counts are 0. The best route is
  // then kept, so the interface loop has something to show.
  if (chosen.empty() && !sorted.empty()) chosen.insert(sorted[0].key);
  return chosen;
}

// Without per-protocol counts this is one ranking under label. With them udp and tcp are ranked
// apart, each with its own remembered order, and places left over go to a third ranking under
// "#any". Separate labels are needed because one order would mix the holders of the two networks.
Ranked RankWithSplit(DiagramState& ds, const std::vector<adapter::DiagramRoute>& routes,
                     const data::ProfileState* state, size_t limit, size_t per_net, const std::string& label,
                     bool by_path, bool keep_unmeasured) {
  if (!PlansPerProtocol(state)) {
    Ranked r = RankDiagramRoutes(routes, OrdAt(ds, label), limit, by_path, keep_unmeasured);
    ds.ifaceOrd[label] = r.keys;
    return r;
  }
  size_t m = std::max<size_t>(per_net, 1);
  Ranked out;
  std::set<std::string> taken;
  for (std::string_view net : {std::string_view("udp"), std::string_view("tcp")}) {
    // per_net scales the plan: over two interfaces, udp 1 and tcp 1 give each network two places.
    size_t quota = m * CountFor(state, net);
    std::vector<adapter::DiagramRoute> sub;
    for (const auto& r : routes) {
      if (r.Network != net) continue;
      // udp is ranked first, so tcp skips an interface and path that udp took. With
      // keep_unmeasured, used for live legs, both stay, as both really exist.
      if (!keep_unmeasured && taken.count(HopPairKey(r))) continue;
      sub.push_back(r);
    }
    std::string sub_label = label + "#" + std::string(net);
    Ranked got = RankDiagramRoutes(sub, OrdAt(ds, sub_label), quota, by_path, keep_unmeasured);
    ds.ifaceOrd[sub_label] = got.keys;
    for (size_t i = 0; i < got.routes.size(); i++) {
      taken.insert(HopPairKey(got.routes[i]));
      out.routes.push_back(got.routes[i]);
      out.keys.push_back(got.keys[i]);
    }
  }
  // Live legs are all wanted up to limit, whatever the counts say. Otherwise the plan sets the
  // number: udp 2 and tcp 1 want three, and if just one of each was found, the "#any" ranking adds
  // one more from what remains.
  size_t wanted = keep_unmeasured
                      ? std::min(routes.size(), limit)
                      : std::min<size_t>(m * (CountFor(state, "udp") + CountFor(state, "tcp")), limit);
  if (out.routes.size() < wanted) {
    std::set<std::string> have(out.keys.begin(), out.keys.end());
    std::vector<adapter::DiagramRoute> rest;
    for (const auto& r : routes) {
      if (have.count(DiagramRouteKey(r))) continue;
      if (!keep_unmeasured && taken.count(HopPairKey(r))) continue;
      rest.push_back(r);
    }
    std::string any_label = label + "#any";
    Ranked got = RankDiagramRoutes(rest, OrdAt(ds, any_label), wanted - out.routes.size(), by_path, keep_unmeasured);
    ds.ifaceOrd[any_label] = got.keys;
    out.routes.insert(out.routes.end(), got.routes.begin(), got.routes.end());
    out.keys.insert(out.keys.end(), got.keys.begin(), got.keys.end());
  }
  // The quotas together may exceed limit. udp stands first, so the cut takes from the end of tcp:
  // udp 3 and tcp 2 with limit 4 lose the last tcp route.
  if (out.routes.size() > limit) {
    out.routes.resize(limit);
    out.keys.resize(limit);
  }
  return out;
}

// Adds fillers behind the ranked routes and leaves those untouched, so a faster filler does not
// push one out. Fillers are ranked by path to bring in different ways, with their own order under
// "#fill".
Ranked FillDiagram(DiagramState& ds, Ranked ranked, size_t limit, const std::vector<adapter::DiagramRoute>& fillers,
                   const std::string& label) {
  if (ranked.routes.size() >= limit || fillers.empty()) return ranked;
  std::set<std::string> have(ranked.keys.begin(), ranked.keys.end());
  std::vector<adapter::DiagramRoute> rest;
  for (const auto& f : fillers) {
    if (!have.count(DiagramRouteKey(f))) rest.push_back(f);
  }
  std::string fill_label = label + "#fill";
  Ranked got = RankDiagramRoutes(rest, OrdAt(ds, fill_label), limit - ranked.routes.size(), true, false);
  ds.ifaceOrd[fill_label] = got.keys;
  ranked.routes.insert(ranked.routes.end(), got.routes.begin(), got.routes.end());
  ranked.keys.insert(ranked.keys.end(), got.keys.begin(), got.keys.end());
  return ranked;
}

namespace {
// Both tests must hold, so neither jitter on short routes nor small shares of long ones count: 131
// against an average of 100 lags, while 60 against 40 does not, being 20 ms apart.
bool Lags(const adapter::DiagramRoute& r) {
  return r.Latency >= 1 && r.Avg > 0 && static_cast<float>(r.Latency) >= 1.3f * r.Avg &&
         static_cast<float>(r.Latency) - r.Avg >= 25;
}
}  // namespace

// Usable tcp routes decide alone when there are any: one with loss or lag gives "lag", and the
// best route's own loss is then not looked at. Without them the best route is judged, loss before
// lag. An empty note means nothing to report.
std::string EstimateNote(const std::vector<adapter::DiagramRoute>& routes, const adapter::DiagramRoute& best) {
  bool any_tcp = false, tcp_bad = false;
  for (const auto& r : routes) {
    if (r.Network != "tcp" || r.PacketLoss >= 95 || r.Latency <= 0) continue;
    any_tcp = true;
    if (r.PacketLoss > 0 || Lags(r)) tcp_bad = true;
  }
  if (any_tcp) return tcp_bad ? "lag" : "";
  if (best.PacketLoss > 0) return "loss";
  if (Lags(best)) return "lag";
  return "";
}

adapter::DiagramEstimate DiagramEstimate(const std::vector<adapter::DiagramRoute>& routes) {
  adapter::DiagramEstimate e;
  e.Best = -1;
  if (routes.empty()) return e;
  e.TcpOnly = std::all_of(routes.begin(), routes.end(), [](const auto& r) { return r.Network == "tcp"; });
  // best is the lowest latency among routes below 95% loss, the first one on a tie. lossy is the
  // least loss among the others and is used only when there is no best; a route with low loss but
  // no latency is neither.
  int best = -1, lossy = -1;
  for (size_t i = 0; i < routes.size(); i++) {
    const auto& r = routes[i];
    if (r.PacketLoss < 95) {
      if (r.Latency >= 1 && (best < 0 || r.Latency < routes[best].Latency)) best = static_cast<int>(i);
    } else if (lossy < 0 || r.PacketLoss < routes[lossy].PacketLoss) {
      lossy = static_cast<int>(i);
    }
  }
  if (best >= 0) {
    const auto& b = routes[best];
    e.Best = best;
    e.Note = EstimateNote(routes, b);
    e.Ping = b.Latency;
    e.Score = b.Score;
    e.Loss = b.PacketLoss;
    // A hop of 40 ms or more puts a floor under the ping, since a total far below one of its own
    // stretches is not plausible: a 100 ms hop lifts a ping of 60 to 85.
    int32_t top_hop = 0;
    for (const auto& h : b.Hops) top_hop = std::max(top_hop, h.Latency);
    if (top_hop >= 40) e.Ping = std::max(e.Ping, RoundHalfUp(static_cast<float>(top_hop) * 0.85f));
  } else if (lossy >= 0) {
    e.Loss = routes[lossy].PacketLoss;
    e.Note = "loss";
  }
  return e;
}

// ---- DiagramBuilder ----

std::pair<std::string, std::string> DiagramBuilder::NodeOf(std::string_view ip) const {
  // An empty node id stands for an unknown address, which EntryHopRTT checks before it asks for a
  // round trip.
  if (!hooks_.node_for_ip) return {};
  return hooks_.node_for_ip(ip);
}

// Turns live legs into candidates tied to their interface. The series pointers are borrowed from
// chart_cands, so the result must not outlive those series.
std::vector<DiagramCand> DiagramBuilder::LiveDiagramCands(const std::vector<TaggedLeg>& legs,
                                                          const std::vector<RouteChartCand>& chart_cands) const {
  std::vector<adapter::RelayLeg> plain;
  for (const auto& l : legs) plain.push_back(l.leg);
  std::vector<std::string> keys = charts::LiveLegSeriesKeys(chart_cands, plain);
  std::map<std::string, const charts::RouteChartSeries*> by_key;
  for (const auto& c : chart_cands) by_key[c.key] = c.se;
  std::vector<DiagramCand> out;
  std::set<std::string> taken;
  for (size_t i = 0; i < legs.size(); i++) {
    const auto& leg = legs[i].leg;
    std::string net = charts::NormalizeChartNetwork(leg.Network);
    if (leg.PathKey.empty()) continue;
    // Legs that agree in interface, network and path are drawn once, with the tag and series of
    // the first.
    if (!taken.insert(leg.Iface + "|" + net + "|" + leg.PathKey).second) continue;
    std::shared_ptr<const data::NodeRoute> route;
    if (hooks_.node_route_by_path_key) route = hooks_.node_route_by_path_key(RelayNodeIDOfTag(legs[i].tag), leg.PathKey);
    if (!route) {
      // A path not known as a route is rebuilt from its key. Latency belongs to the stretch that
      // ends at a hop, so the loop starts at 1: the stretch to hop 0 begins at the client, and no
      // server pair can measure it.
      auto r = NodeRouteFromPathKey(leg.PathKey);
      if (hooks_.server_leg_ping) {
        for (int j = 1; j < r->hops_size(); j++) {
          int32_t ms = hooks_.server_leg_ping(r->hops(j - 1).ip(), r->hops(j).ip());
          if (ms > 0) r->mutable_hops(j)->set_latency(ms);
        }
      }
      route = r;
    }
    DiagramCand c;
    c.tag = legs[i].tag;
    c.network = net;
    c.pathKey = leg.PathKey;
    c.route = route;
    c.iface = leg.Iface;
    // Keys are matched to legs by index, which holds because plain was filled in the order of
    // legs.
    if (i < keys.size() && !keys[i].empty()) {
      if (auto it = by_key.find(keys[i]); it != by_key.end()) c.series = it->second;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Returns up to four cached entries of a node, one per ending, leaving out those without routes.
std::vector<std::shared_ptr<const data::RelayRoute>> DiagramBuilder::RelayCacheRoutes(std::string_view node_id) const {
  std::vector<std::shared_ptr<const data::RelayRoute>> out;
  if (!hooks_.relay_route) return out;
  for (auto s : kSuffixes) {
    auto r = hooks_.relay_route(std::string(node_id) + std::string(s));
    if (r && r->routes_size() > 0) out.push_back(r);
  }
  return out;
}

namespace {
// The returned pointer aims at one route but shares ownership of the whole relay record, so a
// candidate keeps its route alive even if the cache drops the record. The index must be in range.
std::shared_ptr<const data::NodeRoute> PathRef(const std::shared_ptr<const data::RelayRoute>& rr, int i) {
  return std::shared_ptr<const data::NodeRoute>(rr, &rr->routes(i));
}
}  // namespace

// Routes of the relay connections come first, and cached ones are used only if those gave no
// candidate. The tag returned is the top connection's, or the chosen node's id if the top has no
// relay.
DiagramBuilder::Planned DiagramBuilder::DiagramCandidates(const std::vector<ProfileConn>& conns,
                                                          const ProfileConn* top,
                                                          const data::ProfileState* state) const {
  Planned out;
  std::set<std::string> seen;
  for (const auto& c : conns) {
    if (!c.RelayCarried()) continue;
    for (int i = 0; i < c.relay->routes_size(); i++) {
      for (const auto& net : PlannedLegNetworks(state, c.network)) {
        AppendDiagramCand(out.cands, seen, c.relay->tag(), net, PathRef(c.relay, i));
      }
    }
  }
  std::string tag = top != nullptr && top->RelayCarried() ? top->relay->tag() : "";
  out.tag = tag;
  if (!out.cands.empty()) return out;
  std::string node_id = RelayNodeIDOfTag(tag);
  if (node_id.empty()) {
    node_id = BestDiagramRelayNode(state);
    out.tag = node_id;
  }
  for (const auto& rr : RelayCacheRoutes(node_id)) {
    // The network is read from the cached tag's ending. Without a known one it stays empty and
    // AppendDiagramCand derives it from the route.
    std::string fallback = EndsWith(rr->tag(), "-tcp") ? "tcp" : EndsWith(rr->tag(), "-udp") ? "udp" : "";
    for (int i = 0; i < rr->routes_size(); i++) {
      for (const auto& net : PlannedLegNetworks(state, fallback)) {
        AppendDiagramCand(out.cands, seen, out.tag, net, PathRef(rr, i));
      }
    }
  }
  // Cached routes of a relay that the top connection uses are not a guess; just a node picked
  // without such a connection is, and ProfileDiagram reports that as idle.
  out.guessed = tag.empty();
  return out;
}

// The relay flag is required before the selection hook is asked, and without that hook each
// flagged node passes. The local profile reference keeps the record alive during the call.
bool DiagramBuilder::RelayFilter(const data::Node& node, const data::ProfileState* state) const {
  if ((static_cast<uint32_t>(node.flags()) & kNodeRelay) == 0) return false;
  Ref<data::Profile> profile;
  if (state != nullptr && hooks_.profile) profile = hooks_.profile(state->profileid());
  return !hooks_.relay_selection || hooks_.relay_selection(node, state, profile.get());
}

// Scores a node by its fastest cached route and returns the node with the lowest score, the
// earlier one on a tie. Empty means direct mode, no state, or no route with a latency.
std::string DiagramBuilder::BestDiagramRelayNode(const data::ProfileState* state) const {
  if (state == nullptr || (state->has_mode() && static_cast<int>(state->mode()) == kModeDirect)) return "";
  if (!hooks_.nodes) return "";
  std::string best_id;
  float best = 0;
  for (const auto& n : hooks_.nodes()) {
    if (!n || !RelayFilter(*n, state)) continue;
    for (const auto& rr : RelayCacheRoutes(n->id())) {
      float route_best = 0;
      for (const auto& p : rr->routes()) {
        if (p.packet_loss() >= 100) continue;
        float lat = p.min_latency() >= 1 ? static_cast<float>(p.min_latency())
                                         : static_cast<float>(RoundHalfUp(p.avg_latency()));
        if (lat > 0 && (route_best == 0 || lat < route_best)) route_best = lat;
      }
      if (route_best > 0 && (best_id.empty() || route_best < best)) {
        best = route_best;
        best_id = n->id();
      }
    }
  }
  return best_id;
}

// Takes the smallest ipv4 udp round trip over the interfaces. 0 means unknown, which Beats ranks
// behind a measured node.
float DiagramBuilder::PreviewEntryRTT(std::string_view node_id, const std::vector<std::string>& ifaces) const {
  float best = 0;
  if (!hooks_.entry_rtt) return 0;
  for (const auto& i : ifaces) {
    float v = hooks_.entry_rtt(i, node_id, "ipv4", "udp");
    if (v > 0 && v < kEntryRTTMax && (best == 0 || v < best)) best = v;
  }
  return best;
}

std::shared_ptr<adapter::DiagramPreview> DiagramBuilder::DiagramPreview(const data::ProfileState* state,
                                                                        const std::vector<std::string>& ifaces) const {
  auto p = std::make_shared<adapter::DiagramPreview>();
  p->Interfaces = ifaces;
  if (state != nullptr && state->has_mode() && static_cast<int>(state->mode()) == kModeDirect) {
    p->Direct = true;
    return p;
  }
  std::string home = hooks_.home_country ? hooks_.home_country() : "";
  // Without the hook local routes are allowed unless the state sets them to false; a null state
  // therefore allows them and is not dereferenced.
  bool allow_local = hooks_.allow_local_routes ? hooks_.allow_local_routes(state)
                                               : !(state && state->has_allow_local_routes()) || state->allow_local_routes();
  p->Domestic = !home.empty() && allow_local;
  struct Holder {
    const data::Node* node = nullptr;
    int rank = 0;
    float rtt = 0;
    // Rank goes first, so a rank 0 node without a round trip beats a rank 1 node at 10 ms. Within
    // a rank measured beats unmeasured, then the lower time wins, and the id settles ties so that
    // the result does not depend on node order.
    bool Beats(int r, float t, const data::Node& n) const {
      if (node == nullptr) return true;
      if (r != rank) return r < rank;
      if ((t > 0) != (rtt > 0)) return t > 0;
      if (t != rtt) return t < rtt;
      return n.id() < node->id();
    }
    void Take(int r, float t, const data::Node& n) {
      node = &n;
      rank = r;
      rtt = t;
    }
  } domestic, relay;
  std::set<std::string> cities;
  // The holders keep raw node pointers, so this vector must live until the ids are copied out at
  // the end.
  std::vector<Ref<data::Node>> nodes = hooks_.nodes ? hooks_.nodes() : std::vector<Ref<data::Node>>{};
  for (const auto& n : nodes) {
    if (!n) continue;
    float rtt = PreviewEntryRTT(n->id(), ifaces);
    if (p->Domestic) {
      std::string c = n->country();
      while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.pop_back();
      while (!c.empty() && std::isspace(static_cast<unsigned char>(c.front()))) c.erase(c.begin());
      if (Lower(c) == Lower(home) && domestic.Beats(0, rtt, *n)) domestic.Take(0, rtt, *n);
    }
    if (RelayFilter(*n, state)) {
      if (hooks_.city_key) cities.insert(Lower(hooks_.city_key(*n)));
      int rank = 0;
      if (state != nullptr && state->has_mode() && static_cast<int>(state->mode()) == kModeCity) {
        // Without the ranking hook the nodes all get the same rank, which leaves the choice to the
        // round trip.
        rank = hooks_.preview_selection_rank ? hooks_.preview_selection_rank(*n, *state) : state->cities_size();
      }
      if (relay.Beats(rank, rtt, *n)) relay.Take(rank, rtt, *n);
    }
  }
  if (relay.node) p->RelayNodeID = relay.node->id();
  if (domestic.node) p->DomesticNodeID = domestic.node->id();
  p->Cities = static_cast<int64_t>(cities.size());
  return p;
}

// Sources are tried in turn: interfaces with chart series for the candidates' tags, then those
// named in the state except "-" and "*", then the default one. The set removes duplicates and
// sorts by name; the position in the result becomes the interface index.
std::vector<std::string> DiagramBuilder::DiagramInterfaces(const std::vector<DiagramCand>& cands,
                                                           const data::ProfileState* state) const {
  std::set<std::string> names;
  for (const auto& c : cands) {
    auto it = store_.routes.find(c.tag);
    if (it == store_.routes.end()) continue;
    for (const auto& [key, se] : it->second) names.insert(se.iface);
  }
  if (names.empty() && state != nullptr) {
    for (const auto& n : state->network_interfaces()) {
      if (!n.empty() && n != "-" && n != "*") names.insert(n);
    }
  }
  if (names.empty() && hooks_.default_interface) {
    std::string d = hooks_.default_interface();
    if (!d.empty()) names.insert(d);
  }
  std::vector<std::string> out(names.begin(), names.end());
  if (hooks_.present_interfaces) out = hooks_.present_interfaces(std::move(out));
  return out;
}

// Must run before DiagramRoute, which copies hops and rest. Later hops prefer the measured ping
// between servers over the stored latency, and rest sums them without the entry stretch: 0, 12 and
// 8 give 20. Clearing first makes a second call start over instead of adding up.
void DiagramBuilder::FillDiagramHops(std::vector<DiagramCand>& cands) const {
  for (auto& c : cands) {
    c.hops.clear();
    c.rest = 0;
    if (!c.route) continue;
    for (int j = 0; j < c.route->hops_size(); j++) {
      const auto& h = c.route->hops(j);
      adapter::DiagramHop d;
      d.Ip = h.ip();
      d.NodeID = NodeOf(h.ip()).first;
      d.Latency = h.latency();
      if (j >= 1) {
        if (hooks_.server_leg_ping) {
          int32_t ms = hooks_.server_leg_ping(c.route->hops(j - 1).ip(), h.ip());
          if (ms > 0) d.Latency = ms;
        }
        if (d.Latency > 0) c.rest += d.Latency;
      }
      c.hops.push_back(std::move(d));
    }
  }
}

// Uses the address version of the first hop's node; 0 means that the node or its round trip is
// unknown.
float DiagramBuilder::EntryHopRTT(const std::string& iface, const adapter::DiagramRoute& route) const {
  if (route.Hops.empty() || !hooks_.entry_rtt) return 0;
  auto [node, version] = NodeOf(route.Hops[0].Ip);
  if (node.empty()) return 0;
  return hooks_.entry_rtt(iface, node, version, route.Network);
}

// Estimates a route that has no series. A single hop is the entry round trip itself, while more
// hops add rest: 20 and 14.6 give 35 if 14.6 is within the limits. Failing that, the round trip to
// the relay node is taken, ipv4 before ipv6, and 0 means no estimate.
int32_t DiagramBuilder::EntryRTTLatency(const std::string& iface, int32_t rest, std::string_view tag,
                                        std::string_view network, const adapter::DiagramRoute& route) const {
  auto ok = [](float v) { return v >= kEntryRTTMin && v < kEntryRTTMax; };
  float rtt = EntryHopRTT(iface, route);
  if (ok(rtt)) {
    if (route.Hops.size() == 1) return RoundHalfUp(rtt);
    if (rest > 0) return rest + RoundHalfUp(rtt);
  }
  if (!hooks_.entry_rtt) return 0;
  std::string relay = RelayNodeIDOfTag(tag);
  for (std::string_view v : {"ipv4", "ipv6"}) {
    float x = hooks_.entry_rtt(iface, relay, v, network);
    if (ok(x)) return RoundHalfUp(x);
  }
  return 0;
}

// Sources go from best to weakest: the series, then the entry estimate. The first hop comes last,
// because its latency is worked out from the route's.
adapter::DiagramRoute DiagramBuilder::DiagramRoute(const std::string& iface, int64_t index, int64_t now,
                                                   const DiagramCand& cand) const {
  adapter::DiagramRoute r;
  r.Iface = iface;
  r.IfaceIndex = index;
  r.PathKey = cand.pathKey;
  r.Network = cand.network;
  r.Hops = cand.hops;
  auto lookup = [&](std::string_view net) -> const charts::RouteChartSeries* {
    auto t = store_.routes.find(cand.tag);
    if (t == store_.routes.end()) return nullptr;
    auto s = t->second.find(charts::SeriesKey(iface.empty() ? "iface" : iface, net,
                                              cand.pathKey.empty() ? "path" : cand.pathKey));
    return s == t->second.end() ? nullptr : &s->second;
  };
  const charts::RouteChartSeries* se = cand.series;
  if (se == nullptr) {
    se = lookup(cand.network);
    // A missing or stale series is replaced by that of the other protocol over the same path. A
    // planned candidate then takes on that network as well, which also changes its
    // DiagramRouteKey; a live leg keeps its own.
    if (se == nullptr || now - se->lat.lastSampleAt > kDiagramSeriesFresh) {
      if (const auto* other = lookup(cand.network == "tcp" ? "udp" : "tcp")) {
        se = other;
        if (cand.iface.empty()) r.Network = other->network;
      }
    }
  }
  // Freshness is tested again because either source above may be stale. Loss is set even if there
  // is no good sample, so a dead route still shows as lossy.
  if (se != nullptr && now - se->lat.lastSampleAt <= kDiagramSeriesFresh) {
    charts::LatencyStats st = se->lat.Stats(0, now);
    r.PacketLoss = se->lat.RecentLoss(now);
    if (se->lat.lastGood > 0 && st.avg > 0) {
      // Latency is the last good sample and Avg the average, and it is this difference that Lags
      // measures.
      r.Latency = RoundHalfUp(se->lat.lastGood);
      r.Min = st.min;
      r.Avg = st.avg;
      r.Max = st.max;
      if (hooks_.score) r.Score = hooks_.score(charts::TruncI32(st.avg), st.min, st.max, st.jitter, st.loss);
    }
  }
  if (r.Latency == 0) {
    r.Latency = EntryRTTLatency(iface, cand.rest, cand.tag, r.Network, r);
    if (r.Latency > 0) {
      // One estimate fills minimum, average and maximum, so such a route cannot appear to lag. Its
      // loss stays as the series reported it.
      r.Min = r.Latency;
      r.Avg = static_cast<float>(r.Latency);
      r.Max = r.Latency;
      if (hooks_.score) r.Score = hooks_.score(r.Latency, r.Latency, r.Latency, 0, r.PacketLoss);
    }
  }
  if (!r.Hops.empty()) {
    if (r.Hops.size() == 1) {
      r.Hops[0].Latency = r.Latency > 0 ? r.Latency : -1;
    } else {
      float rtt = EntryHopRTT(iface, r);
      int32_t entry = -1;
      bool fresh = hooks_.observer_running && hooks_.observer_running() && r.Latency > 0 &&
                   hooks_.protocol_probe_fresh &&
                   hooks_.protocol_probe_fresh(cand.tag, iface, charts::NormalizeChartNetwork(r.Network), r.PathKey,
                                               now);
      // With a fresh probe of this very path the entry stretch is what the later hops leave over:
      // 80 in total minus 30 gives 50. Below 20 or from 500 up the difference is not believed, and
      // an unknown later hop rules it out, since its share would be added to the entry.
      if (fresh) {
        int32_t later = 0;
        bool known = true;
        for (size_t j = 1; j < r.Hops.size(); j++) {
          if (r.Hops[j].Latency < 1) known = false;
          later += r.Hops[j].Latency;
        }
        int32_t diff = r.Latency - later;
        if (known && diff >= 20 && diff < 500) entry = diff;
      }
      // The measured entry round trip is the second choice; -1 marks an unknown entry latency.
      if (entry < 0 && rtt >= kEntryRTTMin && rtt < kEntryRTTMax) entry = RoundHalfUp(rtt);
      r.Hops[0].Latency = entry;
    }
  }
  return r;
}

// Runs in two modes. With live legs those are the main routes and planned ones are backups;
// without, the planned routes are the main ones and are first spread over the interfaces. The
// watch's state is read and rewritten, so the order of calls on one watch shapes the result.
adapter::ProfileDiagram DiagramBuilder::ProfileDiagram(const data::Profile* profile, const data::ProfileState* state,
                                                       const std::vector<ProfileConn>& conns, int t,
                                                       ProfileChartWatch& watch, int64_t now, const ProfileConn* top,
                                                       const std::vector<DiagramCand>& live) const {
  adapter::ProfileDiagram d;
  if (profile == nullptr || (profile->flags() & (kProfileMultipath | kProfilePreventDisconnect)) == 0 ||
      profile->route_action() != "route") {
    return d;
  }
  d.Show = true;
  size_t n = hooks_.effective_interfaces ? hooks_.effective_interfaces(profile, state).size() : 0;
  n = std::max<size_t>(n, 1);
  // RouteCap is t per interface within 1 to 4: t 2 on three interfaces gives 4. H limits one
  // interface and G the combined view.
  d.RouteCap = std::clamp<int64_t>(static_cast<int64_t>(t) * static_cast<int64_t>(n), 1, 4);
  size_t H = static_cast<size_t>(std::clamp(t, 1, 4));
  size_t G = static_cast<size_t>(d.RouteCap);
  if (!live.empty()) {
    std::map<std::string, size_t> per;
    // Live legs raise both limits so that none is cut: five legs, three of them on one interface,
    // with t 1 give H at least 3 and G at least 5.
    for (const auto& c : live) H = std::max(H, ++per[c.iface]);
    G = std::max(G, live.size());
  }
  if (top != nullptr) d.TopConnectionID = top->id;
  Planned planned = DiagramCandidates(conns, top, state);
  std::vector<DiagramCand> main, plan;
  std::string tag = planned.tag;
  if (!live.empty()) {
    main = live;
    plan = planned.cands;
    d.Idle = false;
    if (tag.empty()) tag = live[0].tag;
  } else {
    main = planned.cands;
    d.Idle = planned.guessed;
  }
  d.PrimaryRelayID = RelayNodeIDOfTag(tag);
  // Returns before the watch's state is touched, so held orders survive a spell without
  // candidates.
  if (main.empty()) {
    d.Preview = DiagramPreview(state, DiagramInterfaces({}, state));
    return d;
  }
  FillDiagramHops(main);
  FillDiagramHops(plan);
  DiagramState& ds = watch.diagram;
  ds.shown.clear();
  // Cleared after the move because a moved-from set has no promised content. It stays empty while
  // there are live legs, so the 5 ms discount does not carry over such a phase.
  std::set<std::string> prev_spread = std::move(ds.spread);
  ds.spread.clear();
  std::vector<std::string> ifaces = DiagramInterfaces(main, state);
  bool spread = live.empty();
  if (spread) {
    // Routes of all interfaces are spread together, because a path used on one interface counts
    // against it on the others.
    std::vector<adapter::DiagramRoute> all;
    for (size_t k = 0; k < ifaces.size(); k++) {
      for (const auto& c : main) all.push_back(DiagramRoute(ifaces[k], static_cast<int64_t>(k), now, c));
    }
    ds.spread = SpreadDiagramRoutes(all, state, H, prev_spread);
  }
  bool keep_unmeasured = !live.empty();
  // Holds pointers into main and plan, so neither vector may change from here on.
  std::map<std::string, const DiagramCand*> remembered;
  std::set<std::string> live_keys;
  std::vector<adapter::DiagramRoute> all_routes;
  auto shown_of = [&](const std::vector<std::string>& keys) {
    std::vector<DiagramCand> out;
    for (const auto& k : keys) {
      if (auto it = remembered.find(k); it != remembered.end()) {
        DiagramCand c = *it->second;
        c.series = nullptr;  // the series may be pruned before the next look
        out.push_back(std::move(c));
      }
    }
    return out;
  };
  for (size_t k = 0; k < ifaces.size(); k++) {
    const std::string& I = ifaces[k];
    std::vector<adapter::DiagramRoute> view, fillers;
    for (const auto& c : main) {
      // A live leg exists on one interface, whereas a planned route is tried on each of them.
      if (!live.empty() && c.iface != I) continue;
      adapter::DiagramRoute r = DiagramRoute(I, static_cast<int64_t>(k), now, c);
      std::string key = DiagramRouteKey(r);
      if (spread && !ds.spread.count(key)) continue;
      remembered[key] = &c;
      if (!live.empty()) live_keys.insert(key);
      view.push_back(std::move(r));
    }
    for (const auto& c : plan) {
      adapter::DiagramRoute r = DiagramRoute(I, static_cast<int64_t>(k), now, c);
      r.Planned = true;
      std::string key = DiagramRouteKey(r);
      // A planned route that already runs as a live leg is no backup.
      if (remembered.count(key)) continue;
      remembered[key] = &c;
      // Backups are counted per interface and need a latency and less than 20% loss. The first one
      // sets Ping outright, as a starting 0 would win the minimum.
      if (r.Latency > 0 && r.PacketLoss < 20) {
        if (d.Backups.Count == 0) d.Backups.Ping = r.Latency;
        d.Backups.Ping = std::min(d.Backups.Ping, r.Latency);
        d.Backups.Count++;
      }
      // Routes of three or more hops count as backups but are not drawn as fillers.
      if (r.Hops.size() < 3) fillers.push_back(std::move(r));
    }
    // An interface without routes is left out, so the indexes in the result may have gaps.
    if (view.empty() && fillers.empty()) continue;
    Ranked ranked = RankWithSplit(ds, view, state, H, 1, I, false, keep_unmeasured);
    ranked = FillDiagram(ds, std::move(ranked), H, fillers, I);
    ds.shown[I] = shown_of(ranked.keys);
    adapter::DiagramInterface di;
    di.Name = I;
    di.Index = static_cast<int64_t>(k);
    di.View.Estimate = DiagramEstimate(ranked.routes);
    di.View.Routes = ranked.routes;
    all_routes.insert(all_routes.end(), ranked.routes.begin(), ranked.routes.end());
    d.Interfaces.push_back(std::move(di));
  }
  std::vector<adapter::DiagramRoute> best_in, best_fill;
  if (!live.empty()) {
    // Live routes are ranked first and planned ones fill what is left, so a quick backup does not
    // hide a leg that carries traffic.
    for (auto& r : all_routes) (live_keys.count(DiagramRouteKey(r)) ? best_in : best_fill).push_back(r);
  } else {
    best_in = all_routes;
  }
  // per_net is the number of interfaces here, since the combined view holds the plan of each of
  // them.
  Ranked best = RankWithSplit(ds, best_in, state, G, n, "#best", false, keep_unmeasured);
  best = FillDiagram(ds, std::move(best), G, best_fill, "#best");
  d.Best.Estimate = DiagramEstimate(best.routes);
  d.Best.Routes = best.routes;
  // The empty name stands for the combined view, next to the entries under interface names.
  ds.shown[""] = shown_of(best.keys);
  return d;
}

// Describes the running session, or returns null if the top connection has no relay. It takes no
// lock itself while it reads the store.
std::shared_ptr<adapter::DiagramSession> DiagramBuilder::DiagramSessionLocked(
    const std::string& profile_id, const ProfileConn* top, const std::vector<TaggedLeg>& legs, int64_t now,
    const std::vector<ProfileConn>& conns) const {
  if (top == nullptr || !top->RelayCarried()) return nullptr;
  // The first leg's connection is preferred over the top's, and quality, ping and the connection
  // count are then taken for that one key.
  charts::ConnID key = legs.empty() ? top->connID : legs[0].conn;
  auto s = std::make_shared<adapter::DiagramSession>();
  s->Network = top->network;
  s->IPVersion = top->ipVersion;
  s->Server = top->server;
  s->StartedAt = top->start;
  std::set<std::string> internets;
  for (const auto& l : legs) {
    // Backup legs do not count as internets in use; the set removes repeats and sorts the names.
    if (!l.leg.Backup && !l.leg.Iface.empty()) internets.insert(l.leg.Iface);
  }
  s->Internets.assign(internets.begin(), internets.end());
  int64_t count = 0;
  for (const auto& c : conns) {
    if (c.RelayCarried() && c.connID == key) count++;
  }
  // At least 1, because a session exists even when no listed connection carries the key.
  s->Connections = std::max<int64_t>(count, 1);
  auto q = store_.quality.find(profile_id);
  if (q != store_.quality.end()) {
    auto it = q->second.find(key);
    if (it != q->second.end() && it->second && now - it->second->At <= charts::kLinkFresh) {
      if (it->second->RTT > 0) {
        s->Ping = it->second->RTT;
        s->Score = charts::LinkScore(*it->second);
      }
      // A measured average replaces the link's own round trip as ping, also if that was 0. The
      // score is still the link's.
      charts::ActualPing ap = store_.ActualPingLocked(profile_id, now, key);
      if (ap.found) s->Ping = RoundHalfUp(ap.avg);
    }
  }
  return s;
}

}  // namespace velkor::coordinator::views
