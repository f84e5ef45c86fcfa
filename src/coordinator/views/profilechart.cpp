/*
 * Builds the live chart of a watched profile: latency lines, route diagram, link quality and
 * traffic in one snapshot. WatchProfileChart records what a viewer wants in the store's watches;
 * Run then ticks, sampling traffic and emitting a snapshot for each watch that is due. Snapshot
 * merges probe series, live connection legs and connection slots under the store's mutex, pruning
 * old entries and saving the diagram and line order in the watch for the next call. It takes that
 * mutex itself, so callers must have released it first.
 */
#include "coordinator/views/profilechart.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "coordinator/charts/series.h"
#include "coordinator/views/diagram.h"
#include "data/records.h"
#include "runtime/timer.h"

namespace velkor::coordinator::views {

inline constexpr int64_t kConnectionLegsFreshMs = 15'000;

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

runtime::Clock& ChartClock(const ViewHooks& h) { return h.clock ? *h.clock : runtime::SystemClock(); }

}  // namespace

// Asks the hook once per interface, in leg order, and returns the first lagging transport found,
// or null if there is none.
std::shared_ptr<adapter::TransportWarning> TransportWarning(const ViewHooks& hooks, const data::ProfileState* state,
                                                            const std::vector<charts::TaggedLeg>& legs) {
  if (state == nullptr || !state->has_route_connections() || !hooks.lagging_transport) return nullptr;
  std::set<std::string> asked;
  for (const auto& l : legs) {
    if (!asked.insert(l.leg.Iface).second) continue;
    std::string lag = hooks.lagging_transport(l.leg.Iface);
    if (!lag.empty()) return std::make_shared<adapter::TransportWarning>(adapter::TransportWarning{l.leg.Iface, lag});
  }
  return nullptr;
}

ProfileCharts::ProfileCharts(ViewHooks hooks, std::shared_ptr<charts::RouteChartStore> store)
    : hooks_(std::move(hooks)), store_(std::move(store)) {}

// Turns the legs last reported for one connection into drawable routes. Unknown or stale
// connections give an empty list, and routes without hops are left out.
std::vector<adapter::ConnectionLeg> ProfileCharts::ConnectionLegs(std::string_view profile_id,
                                                                  const common::uuid::UUID& conn, int64_t now) {
  std::vector<adapter::ConnectionLeg> out;
  if (profile_id.empty() || conn.IsZero() || !store_) return out;
  std::lock_guard lock(store_->mu);
  auto profile = store_->live.find(profile_id);
  if (profile == store_->live.end()) return out;
  auto live = profile->second.find(conn);
  if (live == profile->second.end() || now - live->second.at > kConnectionLegsFreshMs) return out;
  std::vector<charts::TaggedLeg> tagged;
  std::map<std::string, bool> backup;  // interface|network|path key
  for (const auto& leg : live->second.legs) {
    tagged.push_back({live->second.routeTag, conn, leg});
    // The network is normalised because the lookup below builds the same key from a candidate.
    // When two legs share a key, the first one's Backup flag stays, because emplace does not
    // overwrite.
    backup.emplace(leg.Iface + "|" + charts::NormalizeChartNetwork(leg.Network) + "|" + leg.PathKey, leg.Backup);
  }
  DiagramBuilder builder(hooks_, *store_);
  auto cands = builder.LiveDiagramCands(tagged, {});
  builder.FillDiagramHops(cands);
  for (const auto& cand : cands) {
    if (!cand.route || cand.route->hops_size() == 0) continue;
    bool is_backup = backup[cand.iface + "|" + cand.network + "|" + cand.pathKey];
    out.push_back({builder.DiagramRoute(cand.iface, 0, now, cand), is_backup});
  }
  std::stable_sort(out.begin(), out.end(), [](const adapter::ConnectionLeg& a, const adapter::ConnectionLeg& b) {
    if (a.Backup != b.Backup) return !a.Backup;
    if (a.Route.Iface != b.Route.Iface) return a.Route.Iface < b.Route.Iface;
    return a.Route.Network < b.Route.Network;
  });
  return out;
}

int64_t ProfileCharts::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ChartClock(hooks_).Wall().time_since_epoch()).count();
}

// Starts, changes or ends the watch of one profile and returns its first chart at once. An unknown
// range or blank id erases the watch and returns nothing.
std::optional<adapter::ProfileChart> ProfileCharts::WatchProfileChart(std::string_view profile_id,
                                                                      std::string_view range, std::string_view iface,
                                                                      std::string_view connection_id) {
  std::string id = Trim(profile_id);
  int idx = charts::RangeIndex(range);
  {
    std::lock_guard lock(store_->mu);
    if (idx < 0 || id.empty()) {
      store_->watches.erase(id);
      return std::nullopt;
    }
    auto it = store_->watches.find(id);
    // Another interface replaces the whole watch, so the line order, diagram and pin of the old
    // view are not carried over.
    if (it == store_->watches.end() || it->second.iface != iface) {
      charts::ProfileChartWatch w;
      w.iface = std::string(iface);
      it = store_->watches.insert_or_assign(id, std::move(w)).first;
    }
    auto& w = it->second;
    w.rng = idx;
    w.ticks = 0;
    // A changed pin resets the diagram's age, so the Snapshot below rebuilds it at once rather
    // than returning the cached one for the old connection.
    if (w.diagram.pinned != connection_id) {
      w.diagram.pinned = std::string(connection_id);
      w.diagramAt = 0;
    }
  }
  return Snapshot(id, NowMs());
}

void ProfileCharts::Run(const runtime::Context& ctx) {
  auto ticker = runtime::Ticker::New(ChartClock(hooks_), kChartTick);
  for (;;) {
    std::optional<runtime::MonoTime> tick;
    runtime::RecvCase ticked(ticker->C(), tick);
    runtime::SignalCase done(ctx.Done());
    if (runtime::Select({&done, &ticked}) == 0) break;
    Tick(NowMs());
  }
  ticker->Stop();
}

// Samples and prunes on every second tick, before emitting, so charts sent in that tick include
// the new traffic sample.
void ProfileCharts::Tick(int64_t now) {
  if (counter_ % 2 == 1) {
    store_->SampleTraffic(now);
    if (hooks_.sample_conn_traffic) hooks_.sample_conn_traffic(now);
    store_->PruneRouteChartHistory(now);
  }
  EmitProfileCharts(now);
  counter_++;
}

void ProfileCharts::EmitProfileCharts(int64_t now) {
  // Returning before the watches are touched leaves their tick counts as they were, so a skipped
  // call does not use up a slow range's turn.
  if (hooks_.emit_due && !hooks_.emit_due("profile-chart")) return;
  std::vector<std::string> chosen;
  {
    std::lock_guard lock(store_->mu);
    for (auto& [id, w] : store_->watches) {
      uint32_t before = w.ticks++;
      // Range 0 goes out on each call. The others wait for an odd count: ticks 0, 1, 2, 3 send on
      // 1 and 3, so a new watch skips one call after its immediate snapshot.
      if (w.rng == 0 || before % 2 == 1) chosen.push_back(id);
    }
  }
  for (const auto& id : chosen) {
    auto chart = Snapshot(id, now);
    if (chart && hooks_.emit) hooks_.emit("profile-chart", std::move(*chart));
  }
}

int ProfileCharts::RouteCap(const std::string& profile_id) {
  Ref<data::Profile> profile = hooks_.profile ? hooks_.profile(profile_id) : nullptr;
  Ref<data::ProfileState> state = hooks_.profile_state ? hooks_.profile_state(profile_id) : nullptr;
  return ProfileRouteCap(hooks_, state.get(), profile.get());
}

// Returns nothing when the profile has no watch. Profile, state and connections are fetched
// through hooks before the lock; the series pointers gathered later stay usable because the mutex
// is held to the end.
std::optional<adapter::ProfileChart> ProfileCharts::Snapshot(const std::string& pid, int64_t now) {
  Ref<data::Profile> profile = hooks_.profile ? hooks_.profile(pid) : nullptr;
  Ref<data::ProfileState> state = hooks_.profile_state ? hooks_.profile_state(pid) : nullptr;
  int cap = ProfileRouteCap(hooks_, state.get(), profile.get());
  std::vector<ProfileConn> conns = hooks_.profile_connections ? hooks_.profile_connections(pid) : std::vector<ProfileConn>{};

  auto& st = *store_;
  std::lock_guard lock(st.mu);
  auto wit = st.watches.find(pid);
  if (wit == st.watches.end()) return std::nullopt;
  charts::ProfileChartWatch& watch = wit->second;
  DiagramBuilder builder(hooks_, st);

  const ProfileConn* top = TopConnection(watch.diagram, conns);
  charts::ConnID top_id = top ? top->connID : charts::ConnID{};

  std::vector<charts::TaggedLeg> tagged;
  if (auto lv = st.live.find(pid); lv != st.live.end()) {
    for (auto it = lv->second.begin(); it != lv->second.end();) {
      if (now - it->second.at > charts::kLiveLegAge) {
        it = lv->second.erase(it);
        continue;
      }
      for (const auto& leg : it->second.legs) tagged.push_back({it->second.routeTag, it->first, leg});
      ++it;
    }
  }
  std::vector<charts::TaggedLeg> session = charts::SessionLegs(tagged, top_id);
  std::string session_tag = session.empty() ? "" : session[0].tag;

  std::vector<std::string> tags;
  if (auto tg = st.tags.find(pid); tg != st.tags.end()) {
    for (auto it = tg->second.begin(); it != tg->second.end();) {
      if (now - it->second > charts::kChartHistoryAge) {
        it = tg->second.erase(it);
      } else {
        tags.push_back(it->first);
        ++it;
      }
    }
  }

  std::set<std::string> iface_set;
  int64_t latest = 0;
  std::vector<RouteChartCand> cands;
  std::map<std::string, size_t> cand_at;
  for (const auto& tag : tags) {
    auto rt = st.routes.find(tag);
    if (rt == st.routes.end()) continue;
    for (auto it = rt->second.begin(); it != rt->second.end();) {
      charts::RouteChartSeries& se = it->second;
      if (now - se.lat.lastSampleAt > charts::kChartHistoryAge) {
        it = rt->second.erase(it);
        continue;
      }
      iface_set.insert(se.iface);
      if (watch.iface.empty() || watch.iface == se.iface) latest = std::max(latest, se.lat.lastSampleAt);
      // One candidate per series key. If a key exists under several tags, the first tag's series
      // is taken unless the session's own tag also has it: with tags A and B and the session on B,
      // B's series takes over A's place.
      if (auto c = cand_at.find(it->first); c == cand_at.end()) {
        cand_at[it->first] = cands.size();
        RouteChartCand rc;
        rc.key = it->first;
        rc.se = &se;
        cands.push_back(std::move(rc));
      } else if (tag == session_tag) {
        cands[c->second].se = &se;
      }
      ++it;
    }
  }
  // The chart ends at the newest sample of the watched interface, not at now, until that sample is
  // older than kChartStale. Without samples latest is 0, which counts as stale and ends the chart
  // at now.
  int64_t end = latest;
  if (now - end > kChartStale) end = now;

  std::vector<RouteChartCand> visible;
  std::set<std::string> visible_ifaces;
  for (auto& c : cands) {
    c.st = c.se->lat.Stats(0, end);
    c.sc = -1;
    if (c.st.avg > 0 && hooks_.score) {
      c.sc = hooks_.score(charts::TruncI32(c.st.avg), c.st.min, c.st.max, c.st.jitter, c.st.loss);
    }
    if (watch.iface.empty() || watch.iface == c.se->iface) {
      visible.push_back(c);
      visible_ifaces.insert(c.se->iface);
    }
  }

  // The diagram is rebuilt at most once per kDiagramEvery unless its age was reset; calls in
  // between reuse the copy kept in the watch. Its candidates come from all interfaces, not the
  // filtered ones.
  if (now - watch.diagramAt >= kDiagramEvery) {
    std::vector<DiagramCand> live = builder.LiveDiagramCands(session, cands);
    watch.lastDiagram = builder.ProfileDiagram(profile.get(), state.get(), conns, cap, watch, now, top, live);
    watch.diagramAt = now;
    if (watch.lastDiagram.Show) {
      watch.lastDiagram.Session = builder.DiagramSessionLocked(pid, top, session, now, conns);
      std::string top_tag = top && top->RelayCarried() ? top->relay->tag() : "";
      st.LiveEstimateLocked(pid, top_tag, session, watch.lastDiagram.Best.Estimate, now);
    }
  }

  size_t n = static_cast<size_t>(cap);
  // The cap is per interface when no interface is chosen and the profile has no route connections:
  // a cap of 3 with two visible interfaces allows 6 lines. With none visible the factor is 1, so
  // the limit does not drop to zero.
  if (watch.iface.empty() && !(state && state->has_route_connections())) {
    n = static_cast<size_t>(cap) * std::max<size_t>(visible_ifaces.size(), 1);
  }
  std::vector<adapter::RelayLeg> session_legs;
  for (const auto& l : session) session_legs.push_back(l.leg);
  watch.order = charts::PickChartSeries(visible, watch.order, n, session_legs);

  auto sl = st.slots.find(pid);
  if (sl != st.slots.end()) {
    // Copies the connection's id into its slot, which the pin lookup below compares with. The slot
    // keeps it, so a pinned connection can still be found after it has left conns.
    for (const auto& c : conns) {
      if (c.id.empty()) continue;
      if (auto cs = sl->second.find(c.connID); cs != sl->second.end()) cs->second.trackerID = c.id;
    }
  }

  charts::ConnID shown = top_id;
  bool slot_view = false;
  const std::string& pinned = watch.diagram.pinned;
  if (!pinned.empty() && (top == nullptr || pinned != top->id) && sl != st.slots.end()) {
    for (const auto& [conn, cs] : sl->second) {
      if (cs.trackerID == pinned) {
        shown = conn;
        slot_view = true;
        break;
      }
    }
  }
  if (!conns.empty() || !session.empty()) slot_view = true;

  std::vector<RouteChartCand> lines;
  std::vector<std::string> keys;
  // Probe series are the fallback. Slot series of the shown connection replace them, or failing
  // that those of the session's first connection; with no slot view the chart stays without lines.
  if (slot_view && !session.empty()) {
    lines = visible;
    keys = watch.order;
  }
  if (shown == charts::ConnID{} && !session.empty()) shown = session[0].conn;
  if (slot_view) {
    auto got = st.SlotChartCands(pid, watch.iface, end, shown);
    if (!got.second.empty()) {
      lines = std::move(got.first);
      keys = std::move(got.second);
    } else if (!session.empty() && session[0].conn != shown) {
      auto again = st.SlotChartCands(pid, watch.iface, end, session[0].conn);
      if (!again.second.empty()) {
        lines = std::move(again.first);
        keys = std::move(again.second);
      }
    }
  }

  adapter::ProfileChart chart;
  chart.ProfileID = pid;
  chart.Range = std::string(charts::RangeAt(watch.rng).name);
  chart.Iface = watch.iface;
  chart.Latency = charts::ProfileLatencyChart(lines, keys, watch.rng, end);
  chart.Diagram = watch.lastDiagram;
  int64_t step = chart.Latency.Step;
  if (step > 0) {
    // With a step of 500 and End equal to now this gives (1,000 + 2,999) / 500 = 7. An End 4,000
    // ms back gives a value below 1, which is reported as 0.
    int64_t p = (chart.Latency.End + 2 * step - now + 2999) / step;
    chart.Latency.Pending = p < 1 ? 0 : static_cast<int32_t>(p);
  }
  chart.Latency.Transport = TransportWarning(hooks_, state.get(), session);
  if (slot_view) {
    if (auto q = st.LinkQualityLocked(pid, session, now, shown)) chart.Link = std::make_shared<adapter::LinkQuality>(*q);
    chart.Latency.Quality = st.LinkScorePointsLocked(pid, session, watch.rng, end, shown);
    // Measured pings take over the statistics, while the axis can only grow: a maximum of 250 asks
    // for room for 280 before rounding to a ceiling.
    if (auto actual = st.ActualPingSeriesLocked(pid, session, watch.rng, end, shown)) {
      chart.Latency.Actual = actual;
      chart.Latency.Stats = actual->Stats;
      chart.Latency.YMax = std::max(
          chart.Latency.YMax, charts::NiceLatencyCeiling(charts::TruncI32(static_cast<float>(actual->Stats.Max) * 1.12f)));
    }
    charts::MarkLostWhileSilent(chart.Latency, st.SilentSpansLocked(pid, session, now, shown));
  }
  if (top != nullptr) chart.SessionStart = top->start;
  chart.Interfaces.assign(iface_set.begin(), iface_set.end());

  auto tr = st.traffic.find(pid);
  if (tr != st.traffic.end() && slot_view) {
    const charts::ProfileChartTraffic& t = tr->second;
    // While samples are fresh the chart ends at the last one, so the time since then does not show
    // as an empty tail.
    int64_t tend = now - t.sampledAt < kTrafficFresh ? t.sampledAt : now;
    // With no filter the interfaces are passed along with the total; one chosen interface serves
    // as its own total; a chosen interface without traffic falls back to the profile's total
    // alone.
    if (watch.iface.empty()) {
      chart.Traffic = charts::TrafficChart(&t.perIface, &t.all, watch.rng, tend);
    } else if (auto one = t.perIface.find(watch.iface); one != t.perIface.end()) {
      std::map<std::string, charts::OverviewTraffic> only{{one->first, one->second}};
      chart.Traffic = charts::TrafficChart(&only, &one->second, watch.rng, tend);
    } else {
      chart.Traffic = charts::TrafficChart(nullptr, &t.all, watch.rng, tend);
    }
  } else {
    chart.Traffic = charts::TrafficChart(nullptr, nullptr, watch.rng, now);
  }
  return chart;
}

// Probes what the diagram shows, stores the answers and emits a new chart. Candidates are copied
// out under the lock, so the probe hooks run without it.
void ProfileCharts::ProbeProfileRoutes(std::string_view profile_id, std::string_view iface) {
  std::string pid = Trim(profile_id);
  std::vector<DiagramCand> cands;
  std::vector<adapter::DiagramRoute> best;
  std::string primary;
  {
    std::lock_guard lock(store_->mu);
    if (auto w = store_->watches.find(pid); w != store_->watches.end()) {
      if (auto s = w->second.diagram.shown.find(std::string(iface)); s != w->second.diagram.shown.end()) {
        cands = s->second;
      }
      best = w->second.lastDiagram.Best.Routes;
      primary = w->second.lastDiagram.PrimaryRelayID;
    }
  }
  std::map<std::string, std::vector<DiagramCand>> groups;
  if (!iface.empty()) {
    if (!cands.empty()) groups[std::string(iface)] = cands;
  } else {
    // With no interface given, probes are limited to the best routes, matched by path key and
    // network and grouped under each route's own interface.
    for (const auto& r : best) {
      for (const auto& c : cands) {
        if (c.pathKey == r.PathKey && c.network == r.Network) groups[r.Iface].push_back(c);
      }
    }
  }
  int64_t at = NowMs();
  for (const auto& [name, group] : groups) {
    if (!hooks_.probe_node_routes) break;
    std::vector<Ref<data::NodeRoute>> routes;
    std::vector<const DiagramCand*> sent;  // the candidate of each route, in order
    for (const auto& c : group) {
      // Skipping before both pushes keeps routes and sent the same length, so probed[i] can be
      // matched with sent[i].
      if (!c.route) continue;
      routes.push_back(c.route);
      sent.push_back(&c);
    }
    std::vector<Ref<data::NodeRoute>> probed = hooks_.probe_node_routes(routes, name);
    for (size_t i = 0; i < probed.size(); i++) {
      const auto& got = probed[i];
      if (!got) continue;
      std::string pk = NodeRoutePathKey(got.get());
      // The answers come back in the order sent, so one path drawn on both
      // networks feeds each of its series once.
      const DiagramCand* owner = i < sent.size() && sent[i]->pathKey == pk ? sent[i] : nullptr;
      for (const auto& c : group) {
        // Comparing addresses picks exactly the candidate sent. If the answer's path differs from
        // the one sent, the first candidate with the answer's path takes it instead.
        if (owner != nullptr ? &c != owner : c.pathKey != pk) continue;
        charts::ProbedRouteSlot slot;
        slot.PathKey = c.pathKey;
        slot.Network = c.network;
        slot.Iface = name;
        slot.Latency = got->avg_latency();
        slot.PacketLoss = got->packet_loss();
        store_->IngestRouteChartProbes(c.tag, {slot}, at);
        break;
      }
    }
  }
  if (!primary.empty() && hooks_.force_probe_relay) hooks_.force_probe_relay(primary);
  // Sent straight away, without asking emit_due.
  auto chart = Snapshot(pid, NowMs());
  if (chart && hooks_.emit) hooks_.emit("profile-chart", std::move(*chart));
}

}  // namespace velkor::coordinator::views
