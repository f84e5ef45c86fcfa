/*
 * Holds the pacing and judging rules for relay legs: how often working legs may change, how long
 * to wait between redials, which interfaces are held at fault and which legs lose too much. The
 * time is passed in by the caller, so no rule reads a clock itself. The change gate and the redial
 * state each lock their own mutex, while the interface holds take none and rely on their caller
 * for that. groupBadLegs prepares the figures that internetAtFault decides on, and degradedLegs
 * keeps its memory between rounds in the caller's strikes map.
 */
#include "protocol/vrn/client/leg_health.h"

#include <algorithm>
#include <cstdio>

#include "json/badoption/duration.h"
#include "protocol/vrn/client/plan/entry_memory.h"

namespace velkor::protocol::vrn::client {

std::string durationText(Duration d) { return json::badoption::DurationString(d.count()); }

// Both limits, one across all interfaces and one for this interface, are checked before anything
// is written. A refused call therefore does not push the next allowed change further away.
bool legChangeGate::take(std::string_view iface, MonoTime now) {
  std::lock_guard lock(mu_);
  if (last_ != MonoTime{} && now - last_ < kLegChangeEvery) return false;
  auto it = byIface_.find(iface);
  if (it != byIface_.end() && now - it->second < kIfaceLegChangeEvery) return false;
  last_ = now;
  if (it == byIface_.end()) {
    byIface_.emplace(std::string(iface), now);
  } else {
    it->second = now;
  }
  return true;
}

Duration legRedials::wait(MonoTime now) {
  std::lock_guard lock(mu_);
  // Fewer than two young deaths in a row cost no wait, nor does a first dial.
  if (last_ == MonoTime{} || young_ < 2) return Duration::zero();
  Duration b = kRedialBase;
  // The wait doubles with each further death: 2 give the base, 3 twice and 4 four times the base.
  // Stopping at the maximum also keeps a large count from overflowing the duration.
  for (int i = 2; i < young_ && b < kRedialMax; i++) b *= 2;
  b = std::min(b, kRedialMax);
  Duration left = b - (now - last_);
  return left > Duration::zero() ? left : Duration::zero();
}

void legRedials::dialed(MonoTime now) {
  std::lock_guard lock(mu_);
  last_ = now;
}

void legRedials::diedYoung() {
  std::lock_guard lock(mu_);
  young_++;
}

void legRedials::worked() {
  std::lock_guard lock(mu_);
  young_ = 0;
}

// Only the first caller gets true until disarm() is called, so a single redial is pending at a
// time.
bool legRedials::arm() {
  std::lock_guard lock(mu_);
  if (pending_) return false;
  pending_ = true;
  return true;
}

void legRedials::disarm() {
  std::lock_guard lock(mu_);
  pending_ = false;
}

int legRedials::young() {
  std::lock_guard lock(mu_);
  return young_;
}

bool ifaceHolds::hold(std::string_view iface, MonoTime now) {
  auto it = until_.find(iface);
  // Tells a new or expired hold from one that is merely extended, which lets the caller warn once.
  const bool fresh = it == until_.end() || now > it->second;
  if (it == until_.end()) {
    until_.emplace(std::string(iface), now + kIfaceHoldFor);
  } else {
    it->second = now + kIfaceHoldFor;
  }
  return fresh;
}

bool ifaceHolds::held(std::string_view iface, MonoTime now) {
  auto it = until_.find(iface);
  if (it == until_.end()) return false;
  // The hold still applies at its exact end time; an expired one is removed when it is next asked
  // about.
  if (now > it->second) {
    until_.erase(it);
    return false;
  }
  return true;
}

std::map<std::string, ifaceGroup> groupBadLegs(const std::vector<relayPath>& all, const std::vector<relayPath>& bad,
                                               const std::set<uint64_t>& exempt) {
  std::map<std::string, ifaceGroup> groups;
  std::set<uint64_t> badIds;
  for (const auto& l : bad) {
    badIds.insert(l.id);
    groups[l.iface].bad.push_back(l);
  }
  for (auto& [iface, g] : groups) {
    std::set<std::string> hosts;
    for (const auto& l : g.bad) hosts.insert(plan::entryHost(l.entry));
    // Distinct hosts are counted, so two bad legs to one server on different ports make one entry.
    g.entries = int(hosts.size());
    for (const auto& l : all) {
      // One leg that is active, not exempt and not bad is enough to show that the interface has
      // not failed as a whole.
      if (l.iface != iface || l.backup || exempt.contains(l.id) || badIds.contains(l.id)) continue;
      g.whole = false;
      break;
    }
  }
  return groups;
}

std::pair<bool, std::string> internetAtFault(bool ownInternetFails, bool whole, int entries, bool otherDelivers) {
  if (ownInternetFails) return {true, "its own internet ping is down or lagging"};
  // With fewer than two entry servers involved, the server could be the cause just as well as the
  // interface.
  if (!whole || !otherDelivers || entries < 2) return {false, {}};
  return {true, "every leg on it failed, through " + std::to_string(entries) +
                    " entry servers, while another internet delivers"};
}

std::vector<std::string> faultIfaces(const std::vector<relayPath>& legs) {
  std::set<std::string> names;
  for (const auto& l : legs)
    if (!l.iface.empty()) names.insert(l.iface);
  return {names.begin(), names.end()};
}

degradedVerdict degradedLegs(const std::vector<relayPath>& candidates, const std::map<uint64_t, legLinkStats>& stats,
                             std::map<uint64_t, int>& strikes) {
  struct judged {
    const relayPath* leg;
    float loss;
  };
  std::set<uint64_t> seen;
  std::vector<judged> judging;
  for (const auto& l : candidates) {
    seen.insert(l.id);
    if (l.backup) continue;
    legLinkStats st;
    // A leg without statistics keeps zero counts.
    if (auto it = stats.find(l.id); it != stats.end()) st = it->second;
    const uint64_t total = uint64_t(st.Got) + st.Missed;
    if (total < kDegradedMinPackets) continue;
    // With 5 packets received and 45 missed the loss is 45 of 50, or 90 percent.
    judging.push_back({&l, float(double(st.Missed) / double(total) * 100.0)});
  }
  // Strikes of legs that are no longer candidates are dropped, so the map does not grow with old
  // ids.
  std::erase_if(strikes, [&](const auto& kv) { return !seen.contains(kv.first); });
  int bad = 0, good = 0;
  for (const auto& j : judging) {
    bad += j.loss >= 30.f;
    good += j.loss < 5.f;
  }
  degradedVerdict out;
  if (bad > 0 && good == 0) {
    // Every measurable leg loses: no one leg is to blame.
    for (const auto& j : judging) strikes.erase(j.leg->id);
    // Losses of 40 and 10 percent also end up here, with no good leg, but allBad stays false
    // because only one of them reaches 30.
    out.allBad = bad == int(judging.size());
    return out;
  }
  for (const auto& j : judging) {
    if (j.loss < 90.f) {
      strikes.erase(j.leg->id);
      continue;
    }
    // Strikes have to come in successive judged rounds, since a round below 90 percent clears
    // them. A round with too few packets leaves them as they are.
    if (++strikes[j.leg->id] < kDegradedStrikes) continue;
    // Starts the count afresh, so a leg that stays in use needs a full new run of strikes before
    // it is named again.
    strikes.erase(j.leg->id);
    char reason[96];
    std::snprintf(reason, sizeof reason, "losing %.0f%% of packets other legs deliver", double(j.loss));
    out.reasons[j.leg->id] = reason;
    out.legs.push_back(*j.leg);
  }
  return out;
}

}  // namespace velkor::protocol::vrn::client
