/*
 * Keeps a newly marked interface out of relay sessions until a probe over it answers or the warm
 * limit passes. Marking adds an entry and a timer; promotion removes the entry, logs and starts a
 * re-plan of the multipath profiles, while clearing removes it silently. Session lists leave
 * warming names out and probe lists add them, since a probe is what ends the wait early. The lock
 * covers only the table and its generation counter and is released before hooks or logging run.
 * The object must be owned by a shared_ptr, as timers and tasks take pointers from it.
 */
#include "coordinator/relays/warmup.h"

#include <algorithm>

#include "runtime/counted.h"
#include "data/records.h"

namespace velkor::coordinator {

using common::logger::Level;

bool isMultipathProfile(const data::Profile* profile) {
  return profile && (profile->flags() & (::data::PROFILE_MULTIPATH | ::data::PROFILE_PREVENT_DISCONNECT)) != 0;
}

IfaceWarmup::IfaceWarmup(WarmupHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? *hooks_.clock : runtime::SystemClock()) {}

void IfaceWarmup::Log(Level level, const std::string& text) {
  if (hooks_.logger) hooks_.logger->Log(level, text);
}

void IfaceWarmup::markIfaceRouteWarming(const std::string& name) {
  if (name.empty()) return;
  uint64_t generation;
  runtime::MonoTime since = clock_.Now();
  {
    std::lock_guard lock(mu_);
    // A repeated mark keeps the first start time and timer, so marking over and over cannot push
    // the limit out.
    if (warm_.count(name)) return;
    // Tells apart two warm-ups of one name: if generation 1 is cleared and the name marked again
    // as 2, the first timer finds 2, not 1, and leaves the new warm-up its full time.
    generation = ++next_generation_;
    warm_[name] = Entry{since, generation};
  }
  Log(Level::kInfo, "interface route warm start: " + name);
  std::weak_ptr<IfaceWarmup> weak = weak_from_this();
  // The weak pointer keeps a pending timer from holding the object alive.
  clock_.Schedule(since + kIfaceWarmLimit, [weak, name, generation] {
    auto self = weak.lock();
    if (!self || self->hooks_.ctx.Done().Fired()) return;
    self->promote(name, "timeout", generation);
  });
}

void IfaceWarmup::clearIfaceRouteWarming(const std::string& name) {
  std::lock_guard lock(mu_);
  warm_.erase(name);
}

void IfaceWarmup::clearIfaceRouteWarmingMissing(const std::map<std::string, bool>& present) {
  std::lock_guard lock(mu_);
  for (auto it = warm_.begin(); it != warm_.end();) {
    auto p = present.find(it->first);
    // An interface mapped to false counts as gone, just like one not listed.
    if (p == present.end() || !p->second) {
      it = warm_.erase(it);
    } else {
      ++it;
    }
  }
}

bool IfaceWarmup::InterfaceRouteWarming(const std::string& name) {
  if (name.empty()) return false;
  std::lock_guard lock(mu_);
  return warm_.count(name) > 0;
}

std::optional<runtime::MonoTime> IfaceWarmup::WarmingSince(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = warm_.find(name);
  if (it == warm_.end()) return std::nullopt;
  return it->second.since;
}

std::vector<std::string> IfaceWarmup::warmingInterfaceNames() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [n, e] : warm_) out.push_back(n);
  return out;
}

void IfaceWarmup::promoteWarmedInterface(const std::string& name, const std::string& reason) {
  // Generation 0 stands for whichever warm-up is running.
  promote(name, reason, 0);
}

void IfaceWarmup::promote(const std::string& name, const std::string& reason, uint64_t generation) {
  if (name.empty()) return;
  {
    std::lock_guard lock(mu_);
    auto it = warm_.find(name);
    if (it == warm_.end()) return;
    // A timer ends only the warm-up it was started for.
    if (generation != 0 && it->second.generation != generation) return;
    // Lookup and erase share one lock, so when a probe and the timeout race, only one gets past
    // here and there is one re-plan.
    warm_.erase(it);
  }
  Log(Level::kInfo, "interface route warm done (" + reason + "): " + name);
  if (!hooks_.notify_multipath_relay_profiles) return;
  // The re-plan reaches into the coordinator: none once its context ended.
  Error err;
  runtime::SpawnCountedUnlessEnded(hooks_.ctx, tasks_, shared_from_this(), "iface-warm-replan",
                          hooks_.notify_multipath_relay_profiles, &err);
  if (err) Log(Level::kDebug, "iface-warm-replan: " + err.Text());
}

void IfaceWarmup::considerPromoteWarmedInterfaces(const std::vector<charts::ProbedRouteSlot>& slots) {
  if (slots.empty()) return;
  {
    std::lock_guard lock(mu_);
    // Nothing to promote, so the slots need no scan. The lock ends with this block because
    // promotion takes it again.
    if (warm_.empty()) return;
  }
  std::set<std::string> answered;
  for (const auto& s : slots)
    if (!s.Iface.empty() && s.Latency > 0 && s.PacketLoss < 100) answered.insert(s.Iface);
  for (const auto& i : answered)
    if (InterfaceRouteWarming(i)) promoteWarmedInterface(i, "probed");
}

// Falls back to the full list whenever filtering would leave no named interface. With eth1
// available, eth0 and eth1 become eth1; with only wlan0 available, both are returned, so a session
// is not left without a choice.
std::vector<std::string> IfaceWarmup::presentInterfaces(const std::vector<std::string>& names) {
  if (names.empty() || !hooks_.available_interfaces) return names;
  std::set<std::string> available;
  for (auto& n : hooks_.available_interfaces())
    if (!n.empty()) available.insert(std::move(n));
  if (available.empty()) return names;
  std::vector<std::string> kept;
  bool matched = false;  // empty names alone keep nothing
  for (const auto& n : names) {
    if (n.empty() || available.count(n)) kept.push_back(n);
    if (!n.empty() && available.count(n)) matched = true;
  }
  return matched ? kept : names;
}

// Warming is a hard filter and being offline a soft one: if all present names are warming the
// result is empty, but if all ready ones are down they are returned anyway. An empty name never
// counts as warming.
std::vector<std::string> IfaceWarmup::FilterRelayReadyInterfaces(const std::vector<std::string>& names) {
  if (names.empty()) return names;
  std::vector<std::string> ready, online;
  for (const auto& n : presentInterfaces(names))
    if (!InterfaceRouteWarming(n)) ready.push_back(n);
  for (const auto& n : ready)
    if (!hooks_.interface_internet_down || !hooks_.interface_internet_down(n)) online.push_back(n);
  return online.empty() ? ready : online;
}

// With nothing warming the list comes back untouched, duplicates included. Otherwise empty and
// repeated names go: eth0, eth0 with wlan0 warming gives eth0, wlan0.
std::vector<std::string> IfaceWarmup::MergeWarmingProbeInterfaces(const std::vector<std::string>& names) {
  std::vector<std::string> warming = warmingInterfaceNames();
  if (warming.empty()) return names;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names)
    if (!n.empty() && seen.insert(n).second) out.push_back(n);
  for (const auto& n : warming)
    if (seen.insert(n).second) out.push_back(n);
  return out;
}

bool IfaceWarmup::hasLiveMultipathRelaySession() {
  if (!hooks_.live_session_profiles || !hooks_.profile) return false;
  for (const auto& id : hooks_.live_session_profiles()) {
    auto p = hooks_.profile(id);
    if (isMultipathProfile(p.get())) return true;
  }
  return false;
}

void IfaceWarmup::forceProbeAllWatchedRoutes() {
  if (!hooks_.watched_routes || !hooks_.force_probe_route) return;
  for (const auto& key : hooks_.watched_routes()) hooks_.force_probe_route(key);
}

void IfaceWarmup::ensureWarmingIfaceOnLiveProfiles(const std::string& name) {
  if (name.empty() || !hooks_.live_session_profiles || !hooks_.profile || !hooks_.profile_state) return;
  std::set<std::string> allowed;
  if (auto s = hooks_.client_settings ? hooks_.client_settings() : nullptr) {
    for (const auto& n : s->multi_internet_interfaces())
      if (!n.empty()) allowed.insert(n);
    for (const auto& n : s->backup_interfaces())
      if (!n.empty()) allowed.insert(n);
  }
  // With no interfaces configured, or no settings at all, any name is allowed.
  if (!allowed.empty() && !allowed.count(name)) return;
  for (const auto& id : hooks_.live_session_profiles()) {
    if (!isMultipathProfile(hooks_.profile(id).get())) continue;
    // A state written meanwhile is read again, so its change is kept.
    for (int attempt = 0; attempt < 8; attempt++) {
      auto state = hooks_.profile_state(id);
      if (!state) break;
      const auto& list = state->network_interfaces();
      // A list that is empty or starts with an empty name is left alone, as adding a name would
      // change what it binds to.
      if (list.empty() || list[0].empty()) break;
      if (std::find(list.begin(), list.end(), "-") != list.end()) break;
      if (std::find(list.begin(), list.end(), name) != list.end()) break;
      // The change goes into a copy, because the state read is what the replace compares against.
      auto next = std::make_shared<data::ProfileState>(*state);
      next->add_network_interfaces(name);
      if (hooks_.replace_profile_state && !hooks_.replace_profile_state(state, next)) continue;
      Log(Level::kInfo, "interface restored to profile bind list: " + name + " profile=" + id);
      break;
    }
  }
}

}  // namespace velkor::coordinator
