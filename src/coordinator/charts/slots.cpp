// Connection chart slots: one latency series per leg position of a live
// relay connection, kept while the leg behind it swaps paths, closed when
// the leg goes and reopened by a leg on the same interface. Everything here
// runs under the store's mutex.
#include <algorithm>

#include "coordinator/charts/store.h"

namespace velkor::coordinator::charts {

namespace {

std::string OtherNetwork(std::string_view network) { return network == "tcp" ? "udp" : "tcp"; }

// Must give the same string as the keys of the probe map and the route tables, since both are
// searched with it; an empty interface or path becomes a placeholder word.
std::string SlotKey(std::string_view iface, std::string_view network, std::string_view path_key) {
  return SeriesKey(iface.empty() ? "iface" : iface, network, path_key.empty() ? "path" : path_key);
}

template <class T>
void KeepNewest(std::vector<T>& v, size_t max) {
  if (v.size() > max) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - max));
}

}  // namespace

// Takes network and path from the slot as it is now, so callers fill the slot before noting an
// open or swap and clear its path after noting a close. Down and up go to the events alone.
void ConnSlots::Note(int64_t at, uint32_t slot, SlotEventKind kind) {
  const RouteChartSeries* se = slot < slots.size() ? &slots[slot] : nullptr;
  std::string network = se ? se->network : std::string();
  std::string path = se ? se->pathKey : std::string();
  if (kind == slotOpen || kind == slotSwap || kind == slotClose) {
    if (paths.size() <= slot) paths.resize(slot + 1);
    // A close adds an empty path, which ends the stretch of the entry before it, while the event
    // below still names the path that was left.
    paths[slot].push_back({at, kind == slotClose ? std::string() : path, network});
    KeepNewest(paths[slot], kMaxSlotPaths);
  }
  events.push_back({at, slot, kind, std::move(network), std::move(path)});
  KeepNewest(events, kMaxSlotEvents);
}

// Matches the reported legs to the connection's slots in passes from strict to loose, then closes
// the slots left over. Returns the number of swaps; opening, reopening and closing a slot don't
// count.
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

  // Backup legs and legs without a path are left out, so a slot held by one is free for another
  // leg or closes at the end.
  std::vector<const adapter::RelayLeg*> active;
  for (const auto& leg : legs) {
    if (!leg.Backup && !leg.PathKey.empty()) active.push_back(&leg);
  }
  std::vector<bool> leg_done(active.size(), false);
  std::vector<bool> slot_done(cs.slots.size(), false);
  int swaps = 0;

  auto assign = [&](size_t slot, size_t leg) {
    RouteChartSeries& se = cs.slots[slot];
    // The old path tells a reopened slot (empty) from a swapped one, so it is read before the
    // overwrite. The samples and the down flag stay as they are.
    std::string old_path = se.pathKey, old_network = se.network;
    se.iface = active[leg]->Iface;
    se.network = NormalizeChartNetwork(active[leg]->Network);
    se.pathKey = active[leg]->PathKey;
    slot_done[slot] = true;
    leg_done[leg] = true;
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
      // The network is not compared, so going from udp to tcp on the same path stays in the slot
      // and assign counts a swap. A closed slot has no path and can't match. Running this first
      // stops a moved leg from taking the slot of one that stays.
      if (leg_done[l] || active[l]->Iface != cs.slots[s].iface || active[l]->PathKey != cs.slots[s].pathKey) continue;
      assign(s, l);
      break;
    }
  }
  // Interface pass: a moved leg takes a free slot of its interface.
  for (size_t l = 0; l < active.size(); l++) {
    if (leg_done[l]) continue;
    for (size_t s = 0; s < cs.slots.size(); s++) {
      // Closed slots keep their interface and count as free, so the lowest free index wins whether
      // it is open or closed.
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
    // down and slot_done grow with slots, so the close pass can index them and leaves the new slot
    // open.
    cs.down.push_back(false);
    slot_done.push_back(true);
    cs.Note(now, static_cast<uint32_t>(cs.slots.size() - 1), slotOpen);
  }
  // Close pass.
  for (size_t s = 0; s < cs.slots.size(); s++) {
    if (slot_done[s] || cs.slots[s].pathKey.empty()) continue;
    cs.Note(now, static_cast<uint32_t>(s), slotClose);
    cs.slots[s].pathKey.clear();
    // Cleared so that a reopened slot starts as answering and its first lost probe is noted.
    cs.down[s] = false;
  }
  // Comes last because it may erase this connection too, when its stamp is older than those kept,
  // and cs would then dangle.
  PruneSlotsLocked(profile_id);
  return swaps;
}

// Searches the own route tag under both networks before any other tag, and returns a copy, so the
// slot's series and the route's grow apart. Without a match the slot starts empty.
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
  for (size_t i = kMaxConnSlots; i < order.size(); i++) it->second.erase(order[i].second);
}

void RouteChartStore::FeedSlotsLocked(const std::map<std::string, ProbedRouteSlot>& probes, int64_t at) {
  if (probes.empty()) return;
  for (auto& [profile, conns] : slots) {
    for (auto& [conn, cs] : conns) {
      for (size_t s = 0; s < cs.slots.size(); s++) {
        RouteChartSeries& se = cs.slots[s];
        if (se.pathKey.empty()) continue;
        auto it = probes.find(SlotKey(se.iface, se.network, se.pathKey));
        if (it == probes.end()) it = probes.find(SlotKey(se.iface, OtherNetwork(se.network), se.pathKey));
        // No probe for this path means no sample, not a loss.
        if (it == probes.end()) continue;
        // 0 stands for a lost probe in the series, so an unanswered probe is stored as 0 even if
        // it carries a latency.
        float sample = Answered(it->second) ? it->second.Latency : 0;
        se.lat.Add(at, sample);
        if (hooks_.trace_sample) hooks_.trace_sample(cs.trace, at, static_cast<uint32_t>(s), sample);
        bool lost = sample == 0;
        // Noted on a change only: samples of 0, 0 and 20 give one down and one up.
        if (s < cs.down.size() && cs.down[s] != lost) {
          cs.down[s] = lost;
          cs.Note(at, static_cast<uint32_t>(s), lost ? slotDown : slotUp);
        }
      }
    }
  }
}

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
    // Counted before the filter and the empty check, so a key doesn't depend on which slots are
    // shown.
    int ordinal = ordinals[se.iface]++;
    if (!iface_filter.empty() && iface_filter != se.iface) continue;
    LatencyStats st = se.lat.Stats(0, end);
    if (st.samples == 0 && se.pathKey.empty()) continue;
    RouteChartCand cand;
    cand.key = se.iface + "::" + std::to_string(ordinal);
    // Points into the slot table, so the candidate is good until slots are added or the connection
    // is pruned.
    cand.se = &se;
    cand.st = st;
    cand.sc = 0;
    if (s < cs.paths.size()) cand.paths = cs.paths[s];
    out.second.push_back(cand.key);
    out.first.push_back(std::move(cand));
  }
  return out;
}

// Closes the open slots once and keeps their samples for the chart. A second call finds closedAt
// set and returns, so the first closing time stays.
void RouteChartStore::CloseSlotsLocked(const std::string& profile_id, int64_t now, const ConnID& conn) {
  auto p = slots.find(profile_id);
  if (p == slots.end()) return;
  auto c = p->second.find(conn);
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
