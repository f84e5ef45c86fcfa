/*
 * Gets relay legs planned again by raising counters in the route chart store, after measuring the
 * relays involved afresh. The automatic entry points first pass their interfaces through
 * claimRouteSwitch and go on only with those granted. Both repair paths then keep one order:
 * Remeasure, replanProfileOn, and last the forced probe of the relay. Without a store no claim is
 * granted and the generations read 0.
 */
#include "coordinator/lagfix/lagfix.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "coordinator/optimize/relaykeys.h"
#include "runtime/chan.h"
#include "runtime/timer.h"

namespace velkor::coordinator::lagfix {

using common::logger::Level;

LagFix::LagFix(LagFixHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

bool LagFix::claimRouteSwitch(std::string_view key, runtime::Duration span) {
  if (!hooks_.store) return false;
  auto& s = *hooks_.store;
  int64_t now = s.NowMs();
  int64_t span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  std::lock_guard lock(s.mu);
  auto it = s.autoFix.find(key);
  // With a span of 180000 ms and a claim at 1000, a call at 180999 is refused and one at 181000 is
  // granted. A refusal doesn't move the stamp, so repeated calls can't extend the wait.
  if (it != s.autoFix.end() && now - it->second < span_ms) return false;
  s.autoFix[std::string(key)] = now;
  return true;
}

void LagFix::replanProfileOn(std::string_view profile_id, const std::vector<std::string>& interfaces) {
  if (!hooks_.store) return;
  auto& s = *hooks_.store;
  std::string id(profile_id);
  {
    std::lock_guard lock(s.mu);
    // An empty list means the whole profile and raises its one counter. Otherwise only the
    // "id|interface" counters rise, and the profile's other interfaces keep their plans.
    if (interfaces.empty()) {
      s.replan[id]++;
    } else {
      for (const auto& i : interfaces) s.replanIface[id + "|" + i]++;
    }
    if (auto w = s.watches.find(id); w != s.watches.end()) w->second.diagramAt = 0;
  }
  // The sessions' callbacks run without the store's lock.
  if (hooks_.notify_relay_profile_updated) hooks_.notify_relay_profile_updated(id);
}

void LagFix::Remeasure(const std::string& relay) {
  if (hooks_.optimize_relay_fresh) hooks_.optimize_relay_fresh(relay);
  // Without an explorer the active route keys are not asked for at all.
  if (!hooks_.explore_relay) return;
  std::vector<std::string> keys = hooks_.active_relay_tags ? hooks_.active_relay_tags(relay) : std::vector<std::string>{};
  for (const auto& k : keys) hooks_.explore_relay(k);
}

void LagFix::FixProfileLagOn(std::string_view profile_id, std::vector<std::string> interfaces) {
  std::sort(interfaces.begin(), interfaces.end());
  // The set merges route tags that share a relay, so two connections over one relay cause a single
  // measurement.
  std::set<std::string> relays;
  if (hooks_.profile_relay_tags) {
    for (const auto& tag : hooks_.profile_relay_tags(profile_id)) {
      if (tag.empty()) continue;
      std::string relay = relayIDOfRouteKey(tag);
      if (!relay.empty()) relays.insert(relay);
    }
  }
  for (const auto& r : relays) Remeasure(r);
  // Runs even when no relay was found, so the counters rise for a profile without relay tags too.
  replanProfileOn(profile_id, interfaces);
  for (const auto& r : relays)
    if (hooks_.force_probe_relay) hooks_.force_probe_relay(r);
}

void LagFix::AutoFixProfileLagOn(std::string_view profile_id, const std::vector<std::string>& interfaces) {
  if (profile_id.empty()) return;
  // Checked before claiming, so a call made while the switch is off doesn't use up the interface's
  // claim.
  if (hooks_.realtime_optimization && !hooks_.realtime_optimization()) return;
  std::vector<std::string> kept;
  for (const auto& i : interfaces)
    if (claimRouteSwitch("autofix|" + std::string(profile_id) + "|" + i, kAutoFixSpan)) kept.push_back(i);
  // The check is essential: an empty list would turn a refused request into a re-plan of the whole
  // profile.
  if (!kept.empty()) FixProfileLagOn(profile_id, std::move(kept));
}

void LagFix::autoRepairRelay(std::string_view route_key, const std::vector<std::string>& interfaces) {
  std::vector<std::string> kept;
  // The "relay|" prefix keeps these claims apart from the "autofix|" ones, so neither kind blocks
  // the other.
  for (const auto& i : interfaces)
    if (claimRouteSwitch("relay|" + std::string(route_key) + "|" + i, kAutoFixSpan)) kept.push_back(i);
  if (kept.empty()) return;
  std::vector<std::string> profiles =
      hooks_.profile_ids_for_route_tag ? hooks_.profile_ids_for_route_tag(route_key) : std::vector<std::string>{};
  if (profiles.empty()) return;
  std::sort(profiles.begin(), profiles.end());
  std::string via;
  for (const auto& i : kept) via += (via.empty() ? "" : ", ") + i;
  if (hooks_.logger)
    hooks_.logger->Log(Level::kInfo, "auto route repair: dead leg on " + std::string(route_key) + " via " + via +
                                         ", re-planning " + std::to_string(profiles.size()) +
                                         " profile(s) there only");
  // Made into an owned string because route_key is a view that may be gone when the spawned task
  // runs.
  std::string relay = relayIDOfRouteKey(route_key);
  auto work = [this, relay, profiles = std::move(profiles), kept = std::move(kept)] {
    repairRelayOn(relay, profiles, kept);
  };
  if (hooks_.spawn)
    hooks_.spawn("auto-route-repair", std::move(work));
  else
    work();
}

bool LagFix::Wait(runtime::Duration d) { return runtime::SleepUnlessDone(clock_, hooks_.ctx, d); }

void LagFix::repairRelayOn(const std::string& relay_id, const std::vector<std::string>& profile_ids,
                           const std::vector<std::string>& interfaces) {
  if (relay_id.empty()) return;
  Remeasure(relay_id);
  for (size_t i = 0; i < profile_ids.size(); i++) {
    // The first profile is re-planned at once and the others 2 s apart: three profiles go at about
    // 0, 2 and 4 s after the measurement. If the context ends during a wait, the remaining
    // profiles and the forced probe are skipped.
    if (i > 0 && !Wait(kRepairSpacing)) return;
    replanProfileOn(profile_ids[i], interfaces);
  }
  if (hooks_.force_probe_relay) hooks_.force_probe_relay(relay_id);
}

uint64_t LagFix::ProfileReplanGeneration(std::string_view profile_id) {
  if (!hooks_.store) return 0;
  std::lock_guard lock(hooks_.store->mu);
  auto it = hooks_.store->replan.find(profile_id);
  return it == hooks_.store->replan.end() ? 0 : it->second;
}

uint64_t LagFix::ProfileReplanGenerationOn(std::string_view profile_id, std::string_view iface) {
  if (!hooks_.store) return 0;
  // Must match the key format replanProfileOn writes. A whole-profile re-plan doesn't raise this
  // counter, so a reader has to watch both generations.
  std::string key = std::string(profile_id) + "|" + std::string(iface);
  std::lock_guard lock(hooks_.store->mu);
  auto it = hooks_.store->replanIface.find(key);
  return it == hooks_.store->replanIface.end() ? 0 : it->second;
}

}  // namespace velkor::coordinator::lagfix
