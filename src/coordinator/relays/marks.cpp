/*
 * Keeps three independent memories about relays, each in its own map under its own mutex: route
 * keys to avoid until a time, the interfaces where a check last worked, and how long a down relay
 * is held. A mark can end by its scheduled timer, by a query that finds it expired, or by an
 * explicit clear. Check proofs age out by comparison at query time, while a down streak grows
 * until forgetRelayDown erases it.
 */
#include "coordinator/relays/marks.h"

#include <algorithm>

#include "coordinator/relays/health.h"

namespace velkor::coordinator {

void RelayMarks::markRelayRouteUnavailable(const std::string& key, runtime::Duration d) {
  if (key.empty() || d <= runtime::Duration::zero()) return;
  runtime::MonoTime until = clock_.Now() + d;
  {
    std::lock_guard lock(marks_mu_);
    unavail_until_[key] = until;
  }
  // The timer holds a weak reference, so a pending mark doesn't keep the object alive; this needs
  // the object to be owned by a shared_ptr.
  std::weak_ptr<RelayMarks> weak = weak_from_this();
  clock_.Schedule(until, [weak, key, until] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->marks_mu_);
    auto it = self->unavail_until_.find(key);
    // A later mark owns the key now; its own timer removes it.
    if (it != self->unavail_until_.end() && it->second <= until) self->unavail_until_.erase(it);
  });
}

bool RelayMarks::isRelayRouteUnavailable(const std::string& key) {
  if (key.empty()) return false;
  runtime::MonoTime now = clock_.Now();
  std::lock_guard lock(marks_mu_);
  auto it = unavail_until_.find(key);
  if (it == unavail_until_.end()) return false;
  if (it->second <= now) {
    unavail_until_.erase(it);
    return false;
  }
  return true;
}

void RelayMarks::clearRelayRouteUnavailable(const std::string& key) {
  std::lock_guard lock(marks_mu_);
  unavail_until_.erase(key);
}

void RelayMarks::releaseUpTo(const std::vector<std::string>& keys, runtime::MonoTime held) {
  std::lock_guard lock(marks_mu_);
  for (const auto& key : keys) {
    auto it = unavail_until_.find(key);
    // A mark renewed past held stays: with held at 100 s, a mark ending at 90 s goes and one
    // ending at 130 s remains.
    if (it != unavail_until_.end() && it->second <= held) unavail_until_.erase(it);
  }
}

void RelayMarks::noteRelayCheckWorks(const std::string& iface, int ver, const std::string& transport) {
  runtime::MonoTime now = clock_.Now();
  std::lock_guard lock(checks_mu_);
  check_worked_at_[iface + "|" + ipVersionName(ver) + "|" + transport] = now;
}

bool RelayMarks::relayCheckProven(const std::string& iface, int ver, const std::string& transport,
                                  runtime::Duration window) {
  runtime::MonoTime now = clock_.Now();
  std::lock_guard lock(checks_mu_);
  auto it = check_worked_at_.find(iface + "|" + ipVersionName(ver) + "|" + transport);
  return it != check_worked_at_.end() && now - it->second < window;
}

std::pair<runtime::Duration, bool> RelayMarks::noteRelayDown(const std::string& relay_id, runtime::MonoTime now) {
  std::lock_guard lock(down_mu_);
  DownState& s = down_[relay_id];
  // A hold with more than kRelayDownKeep left is only reported, so repeated notes neither lengthen
  // it nor raise the streak.
  if (s.until - now > kRelayDownKeep) return {s.until - now, false};
  runtime::Duration d = kRelayDownFirst;
  // Streak 0 gives kRelayDownFirst and streak 2 four times that. Stopping at the cap also keeps a
  // long streak from overflowing the duration.
  for (int i = 0; i < s.streak && d < kRelayDownMax; i++) d *= 2;
  d = std::min(d, kRelayDownMax);
  s.streak++;
  s.until = now + d;
  return {d, true};
}

void RelayMarks::forgetRelayDown(const std::string& relay_id) {
  std::lock_guard lock(down_mu_);
  down_.erase(relay_id);
}

}  // namespace velkor::coordinator
