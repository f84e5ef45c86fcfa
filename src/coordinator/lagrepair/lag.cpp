/*
 * Finds the lagging leg of a route and supplies the steps that replace or demote its path.
 * laggingLeg weighs probe histories against the internet allowance and the quality model, and the
 * reason text it writes is what lagConfirmedOn reads to pick its waiting time. provenReplacement
 * skips keys in the form livePathsInUse returns, and replaceRoutePath puts a new path into the
 * transports of one relay that hold the old one. Networks are lowercased or normalised before they
 * enter a key, so that different spellings meet on the same leg. Functions that take an activity
 * or a store lock its mutex themselves, so a caller must not hold it.
 */
#include "coordinator/lagrepair/lag.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>

#include <google/protobuf/util/message_differencer.h>

#include "common/uuid/uuid.h"
#include "coordinator/lagrepair/legprobes.h"
#include "coordinator/internet/health.h"
#include "coordinator/latency/band.h"
#include "coordinator/optimize/paths.h"
#include "data/records.h"

namespace velkor::coordinator::lagrepair {

namespace {

std::string LegKeyOf(std::string_view iface, std::string_view network, std::string_view path_key) {
  std::string k(iface);
  k += "|";
  k += lowerText(network);
  k += "|";
  k += path_key;
  return k;
}

}  // namespace

std::string Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and the original stays fresh
  // for the writing pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

Allowance internetAllowanceOf(const std::vector<float>& series) {
  Allowance out;
  internet::LatencySnapshot snap = internet::LatencySnapshotOf({series});
  // Under five samples neither loss nor a poor score is granted, so a few lost pings can't excuse
  // a leg.
  if (snap.samples >= 5) {
    out.poor = snap.score >= 1 && snap.score <= 44;
    out.loss = snap.loss;
  }
  auto [j, ok] = latency::JudgeSeries(series, 4);
  if (ok && j.Baseline > 0 && j.Baseline < j.Current) out.rise = j.Current - j.Baseline;
  return out;
}

// The share takes over from the 15 ms minimum at a floor of 75 ms: a floor of 40 needs 15, a floor
// of 100 needs 20.
bool riseLags(float excess, float floor) { return excess >= std::max(kRiseShare * floor, kRiseMin); }

LagVerdict laggingLeg(RouteActivity* a, MonoTime now, const AllowanceFunc& allowance, latency::Qualities* q) {
  LagVerdict out;
  if (!a) return out;
  std::vector<std::pair<std::string, std::vector<observer::ProbeHistorySample>>> series;
  {
    std::shared_lock lock(a->Mutex);
    for (const auto& [key, h] : a->PathProbeHistory) {
      size_t from = h.size() > kLagSamples ? h.size() - kLagSamples : 0;
      series.emplace_back(key, std::vector<observer::ProbeHistorySample>(
                                   h.begin() + static_cast<std::ptrdiff_t>(from), h.end()));
    }
  }
  bool severe_found = false;
  double best = 0;
  for (const auto& [key, s] : series) {
    if (s.empty()) continue;
    const auto& newest = s.back();
    if (now - newest.Timestamp.mono > kLagStale) continue;
    std::string iface = newest.Iface;
    std::string network = lowerText(newest.Network);
    std::string path_key = key;
    // History keys may carry the interface in front; eth0|p becomes p here because the quality
    // table takes the interface apart.
    if (!iface.empty() && path_key.starts_with(iface + "|")) path_key = path_key.substr(iface.size() + 1);
    Allowance allow = allowance ? allowance(iface) : Allowance{};
    int failures = 0;
    for (const auto& x : s) failures += x.Latency <= 0 ? 1 : 0;
    double fail_pct = static_cast<double>(failures) / static_cast<double>(s.size()) * 100;
    // Percentage points, not a ratio: 8 failures of 12 with 10 % internet loss leave 66.7 - 10 =
    // 56.7, which passes 50.
    double severe_excess = fail_pct - allow.loss;
    if (s.size() >= kSevereMinSamples && severe_excess >= kSevereExcess) {
      // best holds percent for severe legs and milliseconds for rises, so the first severe leg
      // replaces any rise without comparing the two.
      if (!severe_found || severe_excess > best) {
        severe_found = true;
        best = severe_excess;
        out.lagging = true;
        out.leg = LagLeg{iface, network, path_key, 0, 0, true};
        out.reason = Printf("severe_lag loss=%.0f%% path=%s on %s", severe_excess, path_key.c_str(), iface.c_str());
      }
      continue;
    }
    // A poor internet excuses a ping rise but not a severe loss, which was judged above.
    if (severe_found || allow.poor || !q) continue;
    auto [quality, found] = q->Get(iface, network, path_key, now);
    if (!found) continue;
    float floor = quality.Model.Floor();
    auto [rise, recent] = quality.Model.Rise(kRiseWindow, kRiseReplies, now);
    float excess = rise - allow.rise;
    if (riseLags(excess, floor) && excess > best) {
      best = excess;
      out.lagging = true;
      out.leg = LagLeg{iface, network, path_key, recent, floor, false};
      out.reason = Printf("min_ping_rise=%.0f->%.0fms path=%s on %s", static_cast<double>(floor),
                          static_cast<double>(recent), path_key.c_str(), iface.c_str());
    }
  }
  return out;
}

// The clock lives in LagSince and LagKey. The limit follows the reason of the current tick, so a
// leg that began as a ping rise confirms at once when it turns severe after 50 s. Confirming
// leaves the clock running, and later ticks with the same leg and kind of lag stay confirmed.
bool lagConfirmedOn(RouteActivity& a, const std::string& leg_key, bool lagging, std::string_view reason,
                    MonoTime now) {
  std::unique_lock lock(a.Mutex);
  if (!lagging) {
    a.LagSince = {};
    a.LagKey.clear();
    return false;
  }
  if (a.LagSince == MonoTime{} || a.LagKey != leg_key) {
    a.LagSince = now;
    a.LagKey = leg_key;
    return false;
  }
  Duration need = reason.starts_with("severe_lag") ? kSevereConfirm : kLagConfirm;
  return now - a.LagSince >= need;
}

RoutePtr provenReplacement(const std::vector<RoutePtr>& candidates, const std::set<std::string>& in_use,
                           latency::Qualities& q, MonoTime now, const ReplacementAsk& ask) {
  RoutePtr best;
  float best_cost = 0;
  std::set<std::string> seen;
  std::string net = lowerText(ask.network);
  for (const auto& c : candidates) {
    if (!c) continue;
    std::string key = nodeRoutePathKey(c.get());
    // in_use is per network, so a path busy over tcp can still be chosen for udp.
    if (key.empty() || key == ask.pathKey || seen.count(key) || in_use.count(net + "|" + key)) continue;
    seen.insert(key);
    auto [quality, found] = q.Get(ask.iface, net, key, now);
    if (!found || !quality.Usable() || !quality.Model.Proven(now)) continue;
    if (!ask.severe) {
      float recent = quality.Model.Min(now);
      // Without a recent minimum the gain can't be measured, so the candidate drops out; a severe
      // lag skips this test.
      if (recent <= 0) continue;
      if (ask.recent > 0) {
        float gain = ask.recent - recent;
        // Both bounds must hold: against 80 ms the 10 ms bound decides and 70 passes, against 200
        // ms the share asks for 20 and 185 fails.
        if (gain < kFasterBy || gain < kFasterShare * ask.recent) continue;
      }
    }
    float cost = quality.Model.Cost(now);
    if (!best || cost < best_cost) {
      best = c;
      best_cost = cost;
    }
  }
  return best;
}

std::set<std::string> livePathsInUse(charts::RouteChartStore& store, const std::vector<std::string>& profiles,
                                     std::string_view route_key, int64_t now_ms) {
  std::set<std::string> out;
  std::lock_guard lock(store.mu);
  for (const auto& profile : profiles) {
    auto p = store.live.find(profile);
    if (p == store.live.end()) continue;
    for (auto it = p->second.begin(); it != p->second.end();) {
      // Stale records go whatever route they belong to, while one exactly 15000 ms old stays.
      // erase already gives the next record, so the step at the loop's end must be skipped.
      if (now_ms - it->second.at > kLiveLegMs) {
        it = p->second.erase(it);
        continue;
      }
      if (it->second.routeTag == route_key) {
        for (const auto& leg : it->second.legs) {
          if (!leg.Backup) out.insert(charts::NormalizeChartNetwork(leg.Network) + "|" + leg.PathKey);
        }
      }
      ++it;
    }
  }
  return out;
}

observer::RelayRoutePtr replaceRouteAtIndexCopy(const observer::RelayRoutePtr& route, int index,
                                                const data::NodeRoute& path) {
  if (!route || index < 0 || index >= route->routes_size()) return nullptr;
  std::string key = nodeRoutePathKey(&path);
  if (key.empty() || key == nodeRoutePathKey(&route->routes(index))) return nullptr;
  for (int i = 0; i < route->routes_size(); i++) {
    if (i != index && nodeRoutePathKey(&route->routes(i)) == key) return nullptr;
  }
  auto copy = std::make_shared<data::RelayRoute>(*route);
  *copy->mutable_routes(index) = path;
  return copy;
}

bool relayRoutesSame(const data::RelayRoute& a, const data::RelayRoute& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

std::map<std::string, observer::RelayRoutePtr> replaceRoutePath(const std::string& route_key,
                                                               const std::string& old_path_key,
                                                               const RoutePtr& new_path, const PatchHooks& h) {
  std::string relay_id = observer::relayIDOfRouteKey(route_key);
  if (relay_id.empty() || old_path_key.empty() || !new_path || !h.relay_routes) return {};
  auto replace = h.replace_at_index;
  if (!replace) replace = replaceRouteAtIndexCopy;
  auto same = h.equivalent;
  if (!same) same = relayRoutesSame;
  std::map<std::string, observer::RelayRoutePtr> patch;
  // The closing dash keeps r1 from matching r10-ipv4-udp.
  std::string prefix = relay_id + "-";
  for (const auto& [key, route] : h.relay_routes()) {
    if (!route || !key.starts_with(prefix)) continue;
    for (int i = 0; i < route->routes_size(); i++) {
      if (nodeRoutePathKey(&route->routes(i)) != old_path_key) continue;
      auto next = replace(route, i, *new_path);
      if (next && !same(*next, *route)) patch[key] = std::move(next);
      // Just the first match in a route is tried, whether or not it led to a change.
      break;
    }
  }
  if (patch.empty() || !h.publish) return {};
  return h.publish(relay_id, std::move(patch));
}

void PathDemotions::demote(std::string_view iface, std::string_view network, std::string_view path_key,
                           std::string_view target, MonoTime now) {
  std::lock_guard lock(mu_);
  for (auto it = routes_.begin(); it != routes_.end();) {
    // Expired entries are dropped here and not in demoted, so they linger until the next demotion.
    it = it->second.first < now ? routes_.erase(it) : std::next(it);
  }
  routes_[LegKeyOf(iface, network, path_key)] = {now + kDemotion, std::string(target)};
}

std::pair<std::string, bool> PathDemotions::demoted(std::string_view iface, std::string_view network,
                                                    std::string_view path_key, MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(LegKeyOf(iface, network, path_key));
  if (it == routes_.end() || !(now < it->second.first)) return {"", false};
  // The target may be empty for a live demotion, so callers must go by the flag.
  return {it->second.second, true};
}

size_t PathDemotions::Size() {
  std::lock_guard lock(mu_);
  return routes_.size();
}

// The link has one ping for all its legs, so it is credited to the non-backup leg with the largest
// First and the others are passed 0. With 40, 60 and a backup at 90, the leg at 60 gets it.
void feedLegCarry(const adapter::LinkQuality& q, latency::Qualities& qualities,
                  const std::function<MonoTime(int64_t at_ms)>& at) {
  int carrier = -1;
  for (size_t i = 0; i < q.Legs.size(); i++) {
    if (!q.Legs[i].Backup && (carrier < 0 || q.Legs[i].First > q.Legs[size_t(carrier)].First)) carrier = int(i);
  }
  MonoTime t = at ? at(q.At) : MonoTime{};
  for (size_t i = 0; i < q.Legs.size(); i++) {
    const auto& leg = q.Legs[i];
    // Nothing received and no loss says nothing about the path, so such a leg leaves no figures.
    if (leg.Backup || leg.PathKey.empty() || (leg.Received == 0 && leg.Loss == 0)) continue;
    float ping = int(i) == carrier && q.Ping.OK > 0 ? q.Ping.Min : 0;
    qualities.ObserveCarry(leg.Iface, charts::NormalizeChartNetwork(leg.Network), leg.PathKey, leg.Loss, leg.First,
                           ping, t);
  }
}

std::string relayIDOfRouteTag(std::string_view tag) {
  for (std::string_view mark : {"-ipv4-", "-ipv6-"}) {
    // The last mark counts, so a-ipv4-b-ipv4-tcp gives a-ipv4-b, and a mark at the very start is
    // no cut because the id would be empty.
    auto i = tag.rfind(mark);
    if (i != std::string_view::npos && i > 0) return std::string(tag.substr(0, i));
  }
  return std::string(tag);
}

adapter::RelayPathEvent prepareRelayPathEvent(adapter::RelayPathEvent e, runtime::WallTime now) {
  if (e.ID.empty()) e.ID = common::uuid::NewV4().String();
  if (e.Timestamp.time == runtime::WallTime{}) e.Timestamp.time = now;
  return e;
}

}  // namespace velkor::coordinator::lagrepair
