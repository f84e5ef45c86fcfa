/*
 * Keeps latency, traffic and live-leg history in memory for the charts, with one mutex over all
 * the tables. A probe batch is reduced to one result per path, written to the series of its route
 * tag, and then fed to the chart slots of connections on the same paths. Leg reports open, swap
 * and close those slots, and a new slot starts from the history its path already has in the route
 * table. Relay legs add to atomic meters without the mutex, and periodic sampling turns the totals
 * into rates. Stored times are compared with times passed in by callers, so all of them must be
 * wall-clock milliseconds as NowMs gives them.
 */
#include "coordinator/charts/store.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace velkor::coordinator::charts {

namespace {

// The result is a view into the caller's storage and must not outlive it. The casts to unsigned
// char are needed because std::isspace is undefined for negative values other than EOF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// The size test comes first so that the three index reads stay in bounds. " Tcp " trims to three
// characters and gives "tcp", while "tcp4" and an empty string give "udp".
std::string NormalizeChartNetwork(std::string_view network) {
  std::string_view t = Trim(network);
  if (t.size() == 3 && std::tolower(static_cast<unsigned char>(t[0])) == 't' &&
      std::tolower(static_cast<unsigned char>(t[1])) == 'c' && std::tolower(static_cast<unsigned char>(t[2])) == 'p') {
    return "tcp";
  }
  return "udp";
}

// "eth0", "udp" and "p1" give "eth0::udp::p1"; the extra 4 in the reservation covers the two
// separators. Parts are not trimmed or normalized here, so callers must do that first or the same
// path ends up under two keys.
std::string SeriesKey(std::string_view iface, std::string_view network, std::string_view path_key) {
  std::string key;
  key.reserve(iface.size() + network.size() + path_key.size() + 4);
  key.append(iface).append("::").append(network).append("::").append(path_key);
  return key;
}

// The tag must match exactly, while the id is trimmed before the duplicate check, so " a" and "a"
// count once. The linear search keeps the order of the visits, which a set would lose.
std::vector<std::string> ProfileIDsForRouteTag(std::string_view route_tag,
                                               const std::function<void(const TrackedRouteVisitor&)>& each) {
  std::vector<std::string> out;
  if (route_tag.empty() || !each) return out;
  each([&](std::string_view profile_id, std::string_view tag) {
    if (tag != route_tag) return;
    std::string_view id = Trim(profile_id);
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) return;
    out.emplace_back(id);
  });
  return out;
}

// The clock is held by reference and must outlive the store.
RouteChartStore::RouteChartStore(runtime::Clock& clock, StoreHooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

void RouteChartStore::FillHooks(const StoreHooks& h) {
  // Generic because each hook has its own std::function type; an empty one tests false and takes
  // the given value.
  auto fill = [](auto& mine, const auto& given) {
    if (!mine) mine = given;
  };
  fill(hooks_.profile_ids_for_route_tag, h.profile_ids_for_route_tag);
  fill(hooks_.record_stats_probes, h.record_stats_probes);
  fill(hooks_.route_changed, h.route_changed);
  fill(hooks_.unified_routes, h.unified_routes);
  fill(hooks_.trace_sample, h.trace_sample);
  fill(hooks_.feed_leg_probes, h.feed_leg_probes);
  fill(hooks_.feed_leg_carry, h.feed_leg_carry);
  fill(hooks_.actual_ping, h.actual_ping);
}

int64_t RouteChartStore::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count();
}

// Runs in three stages: look up the profiles and reduce the batch without the lock, hand the
// result to the statistics recorder, then lock and update series, tag times and connection slots.
// Entries without an interface or path are skipped, and a batch made up only of those still
// refreshes the tag times.
void RouteChartStore::IngestRouteChartProbes(std::string_view route_tag, const std::vector<ProbedRouteSlot>& batch,
                                             int64_t at) {
  if (route_tag.empty() || batch.empty()) return;
  std::vector<std::string> profiles;
  if (hooks_.profile_ids_for_route_tag) profiles = hooks_.profile_ids_for_route_tag(route_tag);

  // One slot per path before the lock, so the lock covers only ring updates.
  std::map<std::string, ProbedRouteSlot> reduced;
  for (const ProbedRouteSlot& s : batch) {
    std::string_view iface = Trim(s.Iface);
    std::string_view path = Trim(s.PathKey);
    if (iface.empty() || path.empty()) continue;
    std::string network = NormalizeChartNetwork(s.Network);
    std::string key = SeriesKey(iface, network, path);
    auto it = reduced.find(key);
    if (it != reduced.end()) {
      // An answered probe beats an unanswered one; between equals the lower latency wins and a tie
      // keeps the earlier entry. With 80 ms kept, an answered 30 ms replaces it, but an unanswered
      // 0 does not, although 0 is the smaller number.
      bool kept_ok = Answered(it->second), new_ok = Answered(s);
      bool replace = (new_ok && !kept_ok) || (new_ok == kept_ok && s.Latency < it->second.Latency);
      if (!replace) continue;
    }
    ProbedRouteSlot kept = s;
    // The trimmed and normalized values replace the raw ones so that the fields of a slot agree
    // with the key it is stored under.
    kept.Iface = std::string(iface);
    kept.PathKey = std::string(path);
    kept.Network = std::move(network);
    reduced.insert_or_assign(std::move(key), std::move(kept));
  }

  // Has to stay ahead of the lock: the recorder takes mu itself, and std::mutex is not recursive,
  // so calling it below would deadlock.
  if (hooks_.record_stats_probes) hooks_.record_stats_probes(route_tag, profiles, reduced, at);

  std::lock_guard lock(mu);
  auto tag_it = routes.find(route_tag);
  if (tag_it == routes.end()) tag_it = routes.emplace(std::string(route_tag), Table<std::string, RouteChartSeries>{}).first;
  auto& table = tag_it->second;
  for (const auto& [key, s] : reduced) {
    auto it = table.find(key);
    if (it == table.end()) {
      it = table.emplace(key, RouteChartSeries{s.Iface, s.Network, s.PathKey, OverviewLatency{}}).first;
    }
    // A probe without an answer is stored as 0, which marks a loss. A latency of 20 with 100
    // percent packet loss is also stored as 0.
    it->second.lat.Add(at, Answered(s) ? s.Latency : 0);
  }
  for (const std::string& profile : profiles) tags[profile].insert_or_assign(std::string(route_tag), at);
  FeedSlotsLocked(reduced, at);
}

// A present but empty list is still a report: it refreshes the live record and closes the slots,
// yet leaves the trace open. Only an absent list removes the live record and stamps the trace as
// closed.
void RouteChartStore::SetRelaySessionLegs(std::string_view profile_id, std::string_view route_tag,
                                          const ConnID& conn, std::optional<std::vector<adapter::RelayLeg>> legs) {
  if (profile_id.empty() || conn.IsZero()) return;
  int64_t now = NowMs();
  std::string profile(profile_id);
  std::lock_guard lock(mu);
  if (legs) {
    LiveRelayLegs& entry = live[profile][conn];
    entry.routeTag = std::string(route_tag);
    entry.legs = *legs;
    entry.at = now;
    int swaps = UpdateSlotsLocked(profile, route_tag, *legs, now, conn);
    if (swaps > 0 && hooks_.route_changed) hooks_.route_changed(profile, swaps);
    return;
  }
  if (auto it = live.find(profile); it != live.end()) {
    it->second.erase(conn);
    if (it->second.empty()) live.erase(it);
  }
  CloseSlotsLocked(profile, now, conn);
}

// Calls for the same profile and interface share one meter, so their counts add up. Once the
// profile's traffic record has been cleared, functions handed out earlier go on counting into the
// old meter, and a new call starts a fresh one that SampleTraffic reads.
std::pair<CountFunc, CountFunc> RouteChartStore::RelayLegCounters(std::string_view profile_id,
                                                                  std::string_view iface) {
  std::shared_ptr<LegMeter> meter;
  {
    std::lock_guard lock(mu);
    auto it = traffic.find(profile_id);
    if (it == traffic.end()) it = traffic.try_emplace(std::string(profile_id)).first;
    auto& slot = it->second.legMeters[std::string(iface)];
    if (!slot) slot = std::make_shared<LegMeter>();
    meter = slot;
  }
  // Each function owns the meter, so a leg that outlives its profile's
  // traffic record still counts into memory it holds.
  return {[meter](int64_t n) { meter->up.fetch_add(n, std::memory_order_relaxed); },
          [meter](int64_t n) { meter->down.fetch_add(n, std::memory_order_relaxed); }};
}

// The meters hold running totals, so a rate is the growth since the last pass scaled to one
// second: 3000 bytes in 1500 ms give 3000 * 1000 / 1500 = 2000.
void RouteChartStore::SampleTraffic(int64_t now) {
  std::lock_guard lock(mu);
  for (auto& [profile, t] : traffic) {
    int64_t prev = t.sampledAt;
    t.sampledAt = now;
    int64_t elapsed = now - prev;
    int64_t sum_down = 0, sum_up = 0;
    bool added = false;
    for (auto& [iface, meter] : t.legMeters) {
      int64_t up = meter->up.load(std::memory_order_relaxed);
      int64_t down = meter->down.load(std::memory_order_relaxed);
      int64_t old_up = meter->lastUp, old_down = meter->lastDown;
      meter->lastUp = up;
      meter->lastDown = down;
      // The first pass has no earlier time to measure from, and a clock that stood still or went
      // back gives no usable interval. The last totals are updated above in either case, so bytes
      // from such an interval never show up as a spike in the next rate.
      if (prev == 0 || elapsed <= 0) continue;
      auto ring = t.perIface.find(iface);
      if (ring == t.perIface.end()) {
        // An interface gets its ring only once it has carried something. From then on idle passes
        // are recorded too, as zero rates.
        if (up == old_up && down == old_down) continue;
        ring = t.perIface.try_emplace(iface).first;
      }
      int64_t up_rate = (up - old_up) * 1000 / elapsed;
      int64_t down_rate = (down - old_down) * 1000 / elapsed;
      ring->second.Add(now, down_rate, up_rate);
      sum_down += down_rate;
      sum_up += up_rate;
      added = true;
    }
    if (added) t.all.Add(now, sum_down, sum_up);
  }
}

// Matching legs are copied under the lock and the hook is asked after it is released, so the hook
// may take locks of its own. Backup legs are included here, unlike in AllLiveLegs.
std::vector<RelayTagLeg> RouteChartStore::LiveLegsForRelayTag(std::string_view route_tag) {
  int64_t now = NowMs();
  std::vector<std::pair<std::string, std::vector<adapter::RelayLeg>>> found;
  {
    std::lock_guard lock(mu);
    for (const auto& [profile, conns] : live) {
      for (const auto& [conn, entry] : conns) {
        // The limit is inclusive: a report exactly 15000 ms old still counts as live.
        if (entry.routeTag == route_tag && now - entry.at <= kLiveLegAge) found.emplace_back(profile, entry.legs);
      }
    }
  }
  std::vector<RelayTagLeg> out;
  for (auto& [profile, legs] : found) {
    bool unified = hooks_.unified_routes && hooks_.unified_routes(profile);
    for (auto& leg : legs) out.push_back({std::move(leg), unified});
  }
  return out;
}

std::vector<adapter::RelayLeg> RouteChartStore::AllLiveLegs(int64_t now) {
  std::vector<adapter::RelayLeg> out;
  std::lock_guard lock(mu);
  for (const auto& [profile, conns] : live) {
    for (const auto& [conn, entry] : conns) {
      if (now - entry.at > kLiveLegAge) continue;
      for (const auto& leg : entry.legs)
        if (!leg.Backup) out.push_back(leg);
    }
  }
  return out;
}

// The series in routes stay, because they are keyed by route tag and several profiles can share a
// tag; they go by age in PruneRouteChartHistory.
void RouteChartStore::ClearProfileRouteChartHistory(std::string_view profile_id) {
  std::lock_guard lock(mu);
  if (auto it = tags.find(profile_id); it != tags.end()) tags.erase(it);
  if (auto it = traffic.find(profile_id); it != traffic.end()) traffic.erase(it);
  if (auto it = watches.find(profile_id); it != watches.end()) watches.erase(it);
  if (auto it = live.find(profile_id); it != live.end()) live.erase(it);
  if (auto it = slots.find(profile_id); it != slots.end()) slots.erase(it);
}

void RouteChartStore::PruneRouteChartHistory(int64_t now) {
  std::lock_guard lock(mu);
  for (auto p = tags.begin(); p != tags.end();) {
    std::erase_if(p->second, [&](const auto& kv) { return now - kv.second > kChartHistoryAge; });
    // Erasing returns the next iterator, so the loop advances only here. Dropping emptied inner
    // tables keeps tags that are no longer probed from piling up.
    p = p->second.empty() ? tags.erase(p) : std::next(p);
  }
  for (auto r = routes.begin(); r != routes.end();) {
    std::erase_if(r->second, [&](const auto& kv) { return now - kv.second.lat.lastSampleAt > kChartHistoryAge; });
    r = r->second.empty() ? routes.erase(r) : std::next(r);
  }
}

// Connection chart slots: one latency series per leg position of a live
// relay connection, kept while the leg behind it swaps paths, closed when
// the leg goes and reopened by a leg on the same interface. Everything here
// runs under the store's mutex.

namespace {

// Expects a normalized name; anything other than "tcp" gives "tcp".
std::string OtherNetwork(std::string_view network) { return network == "tcp" ? "udp" : "tcp"; }

std::string SlotKey(std::string_view iface, std::string_view network, std::string_view path_key) {
  return SeriesKey(iface.empty() ? "iface" : iface, network, path_key.empty() ? "path" : path_key);
}

// Entries are appended at the back, so the oldest are at the front: with 514 entries and a limit
// of 512 the first two go.
template <class T>
void KeepNewest(std::vector<T>& v, size_t max) {
  if (v.size() > max) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - max));
}

}  // namespace

// Copies the network and path from the slot as it is now. Callers must therefore set the new path
// before noting an open or swap, and clear the path only after noting a close.
void ConnSlots::Note(int64_t at, uint32_t slot, SlotEventKind kind) {
  const RouteChartSeries* se = slot < slots.size() ? &slots[slot] : nullptr;
  std::string network = se ? se->network : std::string();
  std::string path = se ? se->pathKey : std::string();
  if (kind == slotOpen || kind == slotSwap || kind == slotClose) {
    if (paths.size() <= slot) paths.resize(slot + 1);
    // A close adds an entry with an empty path, which ends the previous one in the slot's path
    // history, while the event below still names the path that was closed. Down and up events
    // leave this history alone.
    paths[slot].push_back({at, kind == slotClose ? std::string() : path, network});
    KeepNewest(paths[slot], kMaxSlotPaths);
  }
  events.push_back({at, slot, kind, std::move(network), std::move(path)});
  KeepNewest(events, kMaxSlotEvents);
}

// Matches the reported legs to slots in passes whose order matters. With slots on wifi/p1 and
// wifi/p2 and legs on wifi/p2 and wifi/p3, the exact pass keeps p2 where it is and p3 takes the
// first slot, which is one swap. Matching by interface first would move p2 into the first slot and
// count two. Returns the number of swaps; opens and closes are not counted.
int RouteChartStore::UpdateSlotsLocked(const std::string& profile_id, std::string_view route_tag,
                                       const std::vector<adapter::RelayLeg>& legs, int64_t now, const ConnID& conn) {
  auto& table = slots[profile_id];
  auto it = table.find(conn);
  if (it == table.end()) {
    it = table.try_emplace(conn).first;
    it->second.trace.start = now;
    it->second.trace.last = now / 10 * 10;
  }
  ConnSlots& cs = it->second;
  cs.at = now;
  if (!route_tag.empty()) cs.routeTag = std::string(route_tag);

  std::vector<const adapter::RelayLeg*> active;
  for (const auto& leg : legs) {
    // An empty path marks a closed slot, so a leg without one would match closed slots in the
    // exact pass.
    if (!leg.Backup && !leg.PathKey.empty()) active.push_back(&leg);
  }
  std::vector<bool> leg_done(active.size(), false);
  std::vector<bool> slot_done(cs.slots.size(), false);
  int swaps = 0;

  auto assign = [&](size_t slot, size_t leg) {
    RouteChartSeries& se = cs.slots[slot];
    std::string old_path = se.pathKey, old_network = se.network;
    se.iface = active[leg]->Iface;
    se.network = NormalizeChartNetwork(active[leg]->Network);
    se.pathKey = active[leg]->PathKey;
    slot_done[slot] = true;
    leg_done[leg] = true;
    // The old path is empty when the slot was closed, so taking it again is an open and not a
    // swap.
    if (old_path.empty()) {
      cs.Note(now, static_cast<uint32_t>(slot), slotOpen);
    } else if (old_path != se.pathKey || old_network != se.network) {
      cs.Note(now, static_cast<uint32_t>(slot), slotSwap);
      swaps++;
    }
  };

  // Exact pass: a leg that stays on its path keeps its slot.
  for (size_t s = 0; s < cs.slots.size(); s++) {
    for (size_t l = 0; l < active.size(); l++) {
      // The network is not compared, so a leg that goes from udp to tcp on the same path keeps its
      // slot, and assign records that as a swap.
      if (leg_done[l] || active[l]->Iface != cs.slots[s].iface || active[l]->PathKey != cs.slots[s].pathKey) continue;
      assign(s, l);
      break;
    }
  }
  // Interface pass: a moved leg takes a free slot of its interface.
  for (size_t l = 0; l < active.size(); l++) {
    if (leg_done[l]) continue;
    for (size_t s = 0; s < cs.slots.size(); s++) {
      // Closed slots keep their interface and qualify here as well, which is how a returning leg
      // continues its earlier series.
      if (slot_done[s] || cs.slots[s].iface != active[l]->Iface) continue;
      assign(s, l);
      break;
    }
  }
  // New slots start from the probe history of their path.
  for (size_t l = 0; l < active.size(); l++) {
    if (leg_done[l]) continue;
    std::string network = NormalizeChartNetwork(active[l]->Network);
    cs.slots.push_back({active[l]->Iface, network, active[l]->PathKey,
                        PathHistoryLocked(route_tag, active[l]->Iface, network, active[l]->PathKey)});
    // down and slot_done grow together with slots, since all three are read by the same index.
    cs.down.push_back(false);
    slot_done.push_back(true);
    cs.Note(now, static_cast<uint32_t>(cs.slots.size() - 1), slotOpen);
  }
  // Close pass.
  for (size_t s = 0; s < cs.slots.size(); s++) {
    if (slot_done[s] || cs.slots[s].pathKey.empty()) continue;
    cs.Note(now, static_cast<uint32_t>(s), slotClose);
    // The slot is emptied but not removed, because events and path histories refer to slots by
    // index.
    cs.slots[s].pathKey.clear();
    cs.down[s] = false;
  }
  // Comes last because pruning may erase entries of the table that cs points into.
  PruneSlotsLocked(profile_id);
  return swaps;
}

// Looks under the route's own tag first, then under the others, and in each table tries the given
// network before the other one. The result is a copy, so the slot's series and the route's series
// go on separately from there.
OverviewLatency RouteChartStore::PathHistoryLocked(std::string_view route_tag, std::string_view iface,
                                                   std::string_view network, std::string_view path_key) const {
  std::string one = SlotKey(iface, network, path_key);
  std::string two = SlotKey(iface, OtherNetwork(network), path_key);
  auto find = [&](const Table<std::string, RouteChartSeries>& table) -> const RouteChartSeries* {
    if (auto it = table.find(one); it != table.end()) return &it->second;
    if (auto it = table.find(two); it != table.end()) return &it->second;
    return nullptr;
  };
  if (auto it = routes.find(route_tag); it != routes.end()) {
    if (const auto* se = find(it->second)) return se->lat;
  }
  for (const auto& [tag, table] : routes) {  // ascending tag order
    if (tag == route_tag) continue;
    if (const auto* se = find(table)) return se->lat;
  }
  return OverviewLatency{};
}

void RouteChartStore::PruneSlotsLocked(const std::string& profile_id) {
  auto it = slots.find(profile_id);
  if (it == slots.end() || it->second.size() <= kMaxConnSlots) return;
  std::vector<std::pair<int64_t, ConnID>> order;
  for (const auto& [conn, cs] : it->second) order.emplace_back(cs.at, conn);
  // Newest first; equal stamps fall back to the id so the pick is stable.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // With 26 connections and a limit of 24, the two with the oldest reports are erased. The ids
  // were copied into order, so erasing does not disturb the loop.
  for (size_t i = kMaxConnSlots; i < order.size(); i++) it->second.erase(order[i].second);
}

// Goes through the slots of every profile and does not look at the route tag: a connection on
// another tag also gets the sample if it uses the same interface and path.
void RouteChartStore::FeedSlotsLocked(const std::map<std::string, ProbedRouteSlot>& probes, int64_t at) {
  if (probes.empty()) return;
  for (auto& [profile, conns] : slots) {
    for (auto& [conn, cs] : conns) {
      for (size_t s = 0; s < cs.slots.size(); s++) {
        RouteChartSeries& se = cs.slots[s];
        if (se.pathKey.empty()) continue;
        auto it = probes.find(SlotKey(se.iface, se.network, se.pathKey));
        // A path probed only over the other network still feeds the slot; a result for the slot's
        // own network is preferred.
        if (it == probes.end()) it = probes.find(SlotKey(se.iface, OtherNetwork(se.network), se.pathKey));
        if (it == probes.end()) continue;
        float sample = Answered(it->second) ? it->second.Latency : 0;
        se.lat.Add(at, sample);
        if (hooks_.trace_sample) hooks_.trace_sample(cs.trace, at, static_cast<uint32_t>(s), sample);
        bool lost = sample == 0;
        // Events are written only when the state changes: samples of 40, 0, 0 and 35 give one down
        // and one up.
        if (s < cs.down.size() && cs.down[s] != lost) {
          cs.down[s] = lost;
          cs.Note(at, static_cast<uint32_t>(s), lost ? slotDown : slotUp);
        }
      }
    }
  }
}

// Needs mu held, also while the result is in use: each candidate points at a series inside the
// slot table, and a later update can move or erase it.
std::pair<std::vector<RouteChartCand>, std::vector<std::string>> RouteChartStore::SlotChartCands(
    const std::string& profile_id, std::string_view iface_filter, int64_t end, const ConnID& conn) const {
  std::pair<std::vector<RouteChartCand>, std::vector<std::string>> out;
  auto p = slots.find(profile_id);
  if (p == slots.end()) return out;
  auto c = p->second.find(conn);
  if (c == p->second.end()) return out;
  const ConnSlots& cs = c->second;
  std::map<std::string, int> ordinals;
  for (size_t s = 0; s < cs.slots.size(); s++) {
    const RouteChartSeries& se = cs.slots[s];
    // Counted before any slot is skipped, so a key does not depend on the filter or on which slots
    // have data. Slots on wifi, cell and wifi give wifi::0, cell::0 and wifi::1.
    int ordinal = ordinals[se.iface]++;
    if (!iface_filter.empty() && iface_filter != se.iface) continue;
    LatencyStats st = se.lat.Stats(0, end);
    // A closed slot stays on the chart as long as it has samples to show, while an open one is
    // listed even without any.
    if (st.samples == 0 && se.pathKey.empty()) continue;
    RouteChartCand cand;
    cand.key = se.iface + "::" + std::to_string(ordinal);
    cand.se = &se;
    cand.st = st;
    cand.sc = 0;
    if (s < cs.paths.size()) cand.paths = cs.paths[s];
    out.second.push_back(cand.key);
    out.first.push_back(std::move(cand));
  }
  return out;
}

void RouteChartStore::CloseSlotsLocked(const std::string& profile_id, int64_t now, const ConnID& conn) {
  auto p = slots.find(profile_id);
  if (p == slots.end()) return;
  auto c = p->second.find(conn);
  // A connection already closed is left as it is, so a repeated close keeps the first closing
  // time.
  if (c == p->second.end() || c->second.trace.closedAt != 0) return;
  ConnSlots& cs = c->second;
  for (size_t s = 0; s < cs.slots.size(); s++) {
    if (cs.slots[s].pathKey.empty()) continue;
    cs.Note(now, static_cast<uint32_t>(s), slotClose);
    cs.slots[s].pathKey.clear();
    if (s < cs.down.size()) cs.down[s] = false;
  }
  cs.trace.closedAt = now;
}

}  // namespace velkor::coordinator::charts
