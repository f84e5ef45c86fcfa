#include "coordinator/charts/store.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace velkor::coordinator::charts {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string NormalizeChartNetwork(std::string_view network) {
  std::string_view t = Trim(network);
  if (t.size() == 3 && std::tolower(static_cast<unsigned char>(t[0])) == 't' &&
      std::tolower(static_cast<unsigned char>(t[1])) == 'c' && std::tolower(static_cast<unsigned char>(t[2])) == 'p') {
    return "tcp";
  }
  return "udp";
}

std::string SeriesKey(std::string_view iface, std::string_view network, std::string_view path_key) {
  std::string key;
  key.reserve(iface.size() + network.size() + path_key.size() + 4);
  key.append(iface).append("::").append(network).append("::").append(path_key);
  return key;
}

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

RouteChartStore::RouteChartStore(runtime::Clock& clock, StoreHooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

void RouteChartStore::FillHooks(const StoreHooks& h) {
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
      bool kept_ok = Answered(it->second), new_ok = Answered(s);
      bool replace = (new_ok && !kept_ok) || (new_ok == kept_ok && s.Latency < it->second.Latency);
      if (!replace) continue;
    }
    ProbedRouteSlot kept = s;
    kept.Iface = std::string(iface);
    kept.PathKey = std::string(path);
    kept.Network = std::move(network);
    reduced.insert_or_assign(std::move(key), std::move(kept));
  }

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
    it->second.lat.Add(at, Answered(s) ? s.Latency : 0);
  }
  for (const std::string& profile : profiles) tags[profile].insert_or_assign(std::string(route_tag), at);
  FeedSlotsLocked(reduced, at);
}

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
      if (prev == 0 || elapsed <= 0) continue;
      auto ring = t.perIface.find(iface);
      if (ring == t.perIface.end()) {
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

std::vector<RelayTagLeg> RouteChartStore::LiveLegsForRelayTag(std::string_view route_tag) {
  int64_t now = NowMs();
  std::vector<std::pair<std::string, std::vector<adapter::RelayLeg>>> found;
  {
    std::lock_guard lock(mu);
    for (const auto& [profile, conns] : live) {
      for (const auto& [conn, entry] : conns) {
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
    p = p->second.empty() ? tags.erase(p) : std::next(p);
  }
  for (auto r = routes.begin(); r != routes.end();) {
    std::erase_if(r->second, [&](const auto& kv) { return now - kv.second.lat.lastSampleAt > kChartHistoryAge; });
    r = r->second.empty() ? routes.erase(r) : std::next(r);
  }
}

}  // namespace velkor::coordinator::charts
