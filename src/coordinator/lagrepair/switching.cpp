/*
 * Compares the legs a profile's session is using with those now proposed for it and re-plans the
 * interfaces that differ once a better proposal has held long enough. improveRoutes drives this
 * for each route, and betterLegs gathers both leg sets and the latencies for it. Legs are matched
 * by legLatencyKey throughout, so a key built in another way would look like a different,
 * unmeasured leg. In the latency map a missing entry means not measured, while 0 means measured
 * and dead.
 */
#include "coordinator/lagrepair/switching.h"

#include <algorithm>
#include <cctype>

#include "coordinator/lagrepair/lag.h"
#include "coordinator/lagrepair/legprobes.h"
#include "coordinator/optimize/probed.h"

namespace velkor::coordinator::lagrepair {

namespace {

std::set<std::string> KeysOf(const std::vector<RelayLeg>& legs) {
  std::set<std::string> out;
  for (const auto& l : legs) out.insert(legLatencyKey(l));
  return out;
}

// Gives 0 for an unmeasured leg as well as for a dead one; callers that must tell them apart
// search the map themselves.
float LatencyOf(const LegLatencies& latencies, const RelayLeg& l) {
  auto it = latencies.find(legLatencyKey(l));
  return it == latencies.end() ? 0 : it->second;
}

}  // namespace

// The placeholders keep an empty interface or path from leaving a blank part in the key. The last
// argument has no influence on it.
std::string legLatencyKey(std::string_view iface, std::string_view network, std::string_view path_key, bool) {
  return charts::SeriesKey(iface.empty() ? "iface" : iface, charts::NormalizeChartNetwork(network),
                           path_key.empty() ? "path" : path_key);
}

// One unmeasured leg voids the whole summary, because a best figure over part of the legs could
// not be compared fairly. Latencies of 40, 0 and 25 give a best of 25 and one dead leg. An empty
// list is valid but has no keys, which the callers check for.
LegsSummary legsSummary(const std::vector<RelayLeg>& legs, const LegLatencies& latencies) {
  LegsSummary out;
  for (const auto& l : legs) {
    std::string key = legLatencyKey(l);
    auto it = latencies.find(key);
    if (it == latencies.end()) return {};
    out.keys.insert(key);
    if (it->second <= 0) {
      out.dead++;
    } else if (out.best <= 0 || it->second < out.best) {
      out.best = it->second;
    }
  }
  out.valid = true;
  return out;
}

// Lists the interfaces that were dropped, added or given a different set of legs, in sorted order.
// With equal sizes it is enough to find each proposed key in the current set: {A, B} against {A,
// C} fails at C.
std::vector<std::string> changedIfaces(const std::vector<RelayLeg>& current, const std::vector<RelayLeg>& proposed) {
  std::map<std::string, std::set<std::string>> cur, prop;
  for (const auto& l : current) cur[l.Iface].insert(legLatencyKey(l));
  for (const auto& l : proposed) prop[l.Iface].insert(legLatencyKey(l));
  std::set<std::string> out;
  for (const auto& [iface, keys] : cur) {
    if (!prop.count(iface)) out.insert(iface);
  }
  for (const auto& [iface, keys] : prop) {
    auto it = cur.find(iface);
    if (it == cur.end() || it->second.size() != keys.size()) {
      out.insert(iface);
      continue;
    }
    for (const auto& k : keys) {
      if (!it->second.count(k)) {
        out.insert(iface);
        break;
      }
    }
  }
  return {out.begin(), out.end()};
}

// Both best figures are filled in even when the answer is no. The proposal must be fully measured,
// have a live leg and bring no more dead legs than the current set.
BetterFigures legsClearlyBetter(const std::vector<RelayLeg>& current, const std::vector<RelayLeg>& proposed,
                                const LegLatencies& latencies) {
  LegsSummary cur = legsSummary(current, latencies);
  LegsSummary prop = legsSummary(proposed, latencies);
  BetterFigures out{false, cur.best, prop.best};
  if (!cur.valid || !prop.valid || prop.best <= 0 || prop.dead > cur.dead || prop.keys.empty()) return out;
  if (cur.keys == prop.keys) return out;
  // With no live leg now, any live proposal wins and there is no gain to compute.
  if (cur.best <= 0) {
    out.better = true;
  } else {
    float gain = cur.best - prop.best;
    // The gain must pass both bounds: from 100 ms to 70 ms it is 30 ms, which has to reach
    // kSwitchGainMs and also kSwitchGainShare of 100 ms. The share keeps small relative gains on
    // slow legs from causing a switch.
    out.better = gain >= kSwitchGainMs && gain >= kSwitchGainShare * cur.best;
  }
  return out;
}

// Accepts a proposal that is not clearly faster if it has fewer flagged legs and its best latency
// stays within kLaggingTransportSlack times the current best. The requirements on measurements and
// dead legs are those of legsClearlyBetter.
bool legsLeaveLaggingTransport(const std::vector<RelayLeg>& current, const std::vector<RelayLeg>& proposed,
                               const LegLatencies& latencies, const std::function<bool(const RelayLeg&)>& flagged) {
  if (!flagged) return false;
  int cur_flagged = 0, prop_flagged = 0;
  for (const auto& l : current) cur_flagged += flagged(l) ? 1 : 0;
  for (const auto& l : proposed) prop_flagged += flagged(l) ? 1 : 0;
  if (!(prop_flagged < cur_flagged)) return false;
  LegsSummary cur = legsSummary(current, latencies);
  LegsSummary prop = legsSummary(proposed, latencies);
  if (!cur.valid || !prop.valid || prop.best <= 0 || prop.dead > cur.dead || prop.keys.empty()) return false;
  return cur.best <= 0 || prop.best <= kLaggingTransportSlack * cur.best;
}

// Pairs the slowest live leg the proposal drops with the fastest live leg it adds on the same
// interface and network. If A at 90 ms and B at 60 ms become B and C at 30 ms, A moves to C. No
// pair results when the new leg is not faster.
std::optional<LegMove> legToMove(const std::vector<RelayLeg>& current, const std::vector<RelayLeg>& proposed,
                                 const LegLatencies& latencies) {
  std::set<std::string> cur_keys = KeysOf(current), prop_keys = KeysOf(proposed);
  const RelayLeg* worst = nullptr;
  float worst_ms = 0;
  for (const auto& l : current) {
    // Backup legs and legs that the proposal keeps are no candidates for a move.
    if (l.Backup || prop_keys.count(legLatencyKey(l))) continue;
    float ms = LatencyOf(latencies, l);
    if (ms > 0 && (!worst || ms > worst_ms)) {
      worst = &l;
      worst_ms = ms;
    }
  }
  if (!worst) return std::nullopt;
  std::string net = charts::NormalizeChartNetwork(worst->Network);
  const RelayLeg* target = nullptr;
  float target_ms = 0;
  for (const auto& l : proposed) {
    if (cur_keys.count(legLatencyKey(l)) || l.Iface != worst->Iface || charts::NormalizeChartNetwork(l.Network) != net)
      continue;
    float ms = LatencyOf(latencies, l);
    if (ms > 0 && (!target || ms < target_ms)) {
      target = &l;
      target_ms = ms;
    }
  }
  if (!target || !(worst_ms > target_ms)) return std::nullopt;
  return LegMove{*worst, target->PathKey};
}

// The first sighting just notes the time; a later one confirms once kSwitchConfirm has passed. One
// check without a sighting erases the note, so the sightings have to be unbroken.
bool SwitchSightings::confirmed(const std::string& key, bool seen, MonoTime now) {
  std::lock_guard lock(mu_);
  if (!seen) {
    seen_.erase(key);
    return false;
  }
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    seen_[key] = now;
    return false;
  }
  if (now - it->second >= kSwitchConfirm) {
    // Erased on success, so the next switch has to be confirmed from the start.
    seen_.erase(it);
    return true;
  }
  return false;
}

// Merges three sources by rank: learned qualities win over the chart's series, and those win over
// plain probe results. now serves the qualities and now_ms the chart store, so the two are not
// interchangeable.
LegLatencies measuredLegLatencyOf(const std::vector<observer::ProbedRouteSlot>& slots, MonoTime now,
                                  latency::Qualities* qualities, charts::RouteChartStore* store,
                                  std::string_view route_key, int64_t now_ms) {
  LegLatencies out;
  std::set<std::string> learned;
  for (const auto& s : slots) {
    if (s.PathKey.empty()) continue;
    std::string key = legLatencyKey(s.Iface, lowerText(s.Network), s.PathKey);
    auto [slot, is_learned] = learnedSlot(now, s, qualities);
    if (is_learned) {
      learned.insert(key);
    } else if (learned.count(key)) {
      continue;
    }
    float v = slot.PacketLoss < 100 && slot.Latency > 0 ? slot.Latency : 0;
    auto it = out.find(key);
    // Among plain probes the lowest live value wins and a dead result does not displace a live
    // one: 0, 40, 30 ends as 30. A learned value replaces whatever is there.
    if (it == out.end() || is_learned || (v > 0 && (it->second <= 0 || it->second > v))) out[key] = v;
  }
  if (!store) return out;
  std::lock_guard lock(store->mu);
  auto r = store->routes.find(route_key);
  if (r == store->routes.end()) return out;
  for (const auto& [key, se] : r->second) {
    // Series without a recent sample are passed over, so a probe result for that leg stays.
    if (learned.count(key) || now_ms - se.lat.lastSampleAt > kSeriesKeepMs) continue;
    charts::LatencyStats st = se.lat.Stats(0, now_ms);
    if (st.samples < 1) continue;
    // Heavy recent loss marks the leg dead even if its average latency still looks good.
    out[key] = se.lat.RecentLoss(now_ms) >= kSeriesDeadLoss || st.avg <= 0 ? 0 : st.avg;
  }
  return out;
}

// Not a pure read: connections whose legs are older than kLiveLegMs are erased from the store on
// the way. The rest is copied, so SessionLegs runs without the store's lock.
std::vector<RelayLeg> currentSessionLegs(charts::RouteChartStore& store, const std::string& profile_id,
                                         std::string_view route_key, int64_t now_ms) {
  std::vector<charts::TaggedLeg> tagged;
  {
    std::lock_guard lock(store.mu);
    auto p = store.live.find(profile_id);
    if (p != store.live.end()) {
      for (auto it = p->second.begin(); it != p->second.end();) {
        if (now_ms - it->second.at > kLiveLegMs) {
          it = p->second.erase(it);
          continue;
        }
        for (const auto& l : it->second.legs) tagged.push_back({it->second.routeTag, it->first, l});
        ++it;
      }
    }
  }
  std::vector<RelayLeg> out;
  // Works on the legs of all the profile's routes; the filter by route comes afterwards.
  for (const auto& t : charts::SessionLegs(tagged, charts::ConnID{})) {
    if (t.tag == route_key) out.push_back(t.leg);
  }
  return out;
}

LegSwitcher::LegSwitcher(SwitchHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

void LegSwitcher::Run(const char* name, std::function<void()> fn) {
  if (hooks_.spawn) {
    hooks_.spawn(name, std::move(fn));
  } else {
    fn();
  }
}

// Every early return leaves found unset, which the caller reports as no sighting and so resets a
// running confirmation.
BetterLegs LegSwitcher::betterLegs(const std::string& profile_id, const std::string& route_key) {
  BetterLegs out;
  if (!hooks_.route_connections || !hooks_.route_connections(profile_id) || !hooks_.store) return out;
  LegLatencies latencies = hooks_.measured_leg_latency ? hooks_.measured_leg_latency(route_key) : LegLatencies{};
  std::vector<RelayLeg> current = currentSessionLegs(*hooks_.store, profile_id, route_key, hooks_.store->NowMs());
  if (current.empty()) return out;
  std::string relay_id = observer::relayIDOfRouteKey(route_key);
  std::vector<RelayLeg> proposed =
      hooks_.proposed_legs ? hooks_.proposed_legs(profile_id, relay_id) : std::vector<RelayLeg>{};
  // An empty proposal makes every current interface count as changed, but both comparisons below
  // refuse it for want of a live leg.
  out.changed = changedIfaces(current, proposed);
  if (out.changed.empty()) return out;
  BetterFigures b = legsClearlyBetter(current, proposed, latencies);
  out.currentBest = b.current;
  out.proposedBest = b.proposed;
  if (b.better) {
    // Just a clear gain names a leg to move; a switch away from a flagged transport demotes
    // nothing.
    out.move = legToMove(current, proposed, latencies);
    out.found = true;
  } else {
    auto penalty = hooks_.penalty;
    out.found = legsLeaveLaggingTransport(current, proposed, latencies, [&penalty](const RelayLeg& l) {
      return penalty && penalty(l.Iface, firstHopOfPathKey(l.PathKey), l.Network) > 0;
    });
  }
  return out;
}

// Exploration and switch check have separate intervals, both claimed under one lock so that two
// overlapping calls cannot start the same work twice.
void LegSwitcher::improveRoutes(const std::string& key, observer::RouteActivity& a, MonoTime now) {
  bool explore = false, check = false;
  {
    std::unique_lock lock(a.Mutex);
    if (!a.ExploreBusy && now - a.ExploreStartedAt >= kExploreEvery) {
      explore = true;
      a.ExploreBusy = true;
      // Set at the start, so the interval runs from start to start, while ExploreBusy holds back a
      // new run if the last one takes longer.
      a.ExploreStartedAt = now;
    }
    if (now - a.LastSwitchCheckAt >= kSwitchCheckEvery) {
      check = true;
      a.LastSwitchCheckAt = now;
    }
  }
  if (explore) {
    // The activity lives as long as the route is watched; the observer's
    // record is looked up again when the exploration ends.
    auto run = hooks_.explore_relay;
    auto find = hooks_.activity;
    if (!hooks_.spawn) {
      if (run) run(key);
      std::unique_lock lock(a.Mutex);
      a.ExploreBusy = false;
    } else {
      Run("route-explore", [run, find, key] {
        if (run) run(key);
        if (auto act = find ? find(key) : nullptr) {
          std::unique_lock lock(act->Mutex);
          act->ExploreBusy = false;
        }
      });
    }
  }
  if (!check) return;
  std::vector<std::string> profiles =
      hooks_.profile_ids_for_route_tag ? hooks_.profile_ids_for_route_tag(key) : std::vector<std::string>{};
  for (const auto& profile : profiles) {
    if (hooks_.takeover_touch) hooks_.takeover_touch(profile, now);
    BetterLegs b = betterLegs(profile, key);
    // Called with found false as well, since that is what clears an interrupted sighting. The key
    // joins profile and route, so each pair is confirmed separately.
    if (!seen_.confirmed(profile + "|" + key, b.found, now)) continue;
    // A refused claim comes after the sighting was used up, so the profile needs a full
    // confirmation before it asks again.
    if (!hooks_.claim_route_switch || !hooks_.claim_route_switch(profile, kSwitchClaim)) continue;
    if (hooks_.takeover_mark) hooks_.takeover_mark(profile, now);
    if (hooks_.logger) {
      std::string names;
      for (const auto& i : b.changed) names += (names.empty() ? "" : ", ") + i;
      hooks_.logger->Info(Printf("route switch: profile %s best ping %.0fms -> %.0fms, re-planning %s only",
                                 profile.c_str(), static_cast<double>(b.currentBest),
                                 static_cast<double>(b.proposedBest), names.c_str()));
    }
    if (b.move && !b.move->target.empty() && hooks_.demote) {
      // Done before the re-plan is started, so the old path is already marked when planning
      // begins.
      hooks_.demote(b.move->leg.Iface, charts::NormalizeChartNetwork(b.move->leg.Network), b.move->leg.PathKey,
                    b.move->target, now);
    }
    auto replan = hooks_.replan_profile_on;
    if (replan) {
      // Captures copies because the task may run after this loop has moved on, and passes the
      // changed interfaces alone so the others keep their legs.
      Run("route-switch", [replan, profile, changed = b.changed] { replan(profile, changed); });
    }
  }
}

}  // namespace velkor::coordinator::lagrepair
