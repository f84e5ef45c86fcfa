/*
 * Decides when an interface, rather than one entry, is to blame for lost legs, and then declares a
 * hold on it. A failure is first checked against the other interfaces and against recent
 * deliveries; what passes both is recorded, and enough different keys start a hold. Callers feed
 * in failures and deliveries with their own time and ask separately whether a hold is running.
 */
#include "protocol/vrn/client/plan/iface_flaps.h"

namespace velkor::protocol::vrn::client::plan {

std::pair<bool, MonoTime> ifaceFlapTable::noteIfaceLegFailed(std::string_view iface, const Socksaddr& entry,
                                                             bool isTCP, MonoTime now) {
  std::string key = relayEntryCoolKey(iface, entry, isTCP);
  if (iface.empty() || key.empty()) return {false, {}};
  const std::string entryKey = relayEntryCoolKey("", entry, isTCP);
  std::lock_guard lock(mu_);
  // Comes before the delivery check so that the failure is stamped for its entry even when the
  // interface is then excused.
  if (entryFailedElsewhere(iface, entryKey, now)) return {false, {}};
  // The interface delivered a moment ago: the entry failed, not the interface.
  if (ifaceDeliversNow(iface, now)) return {false, {}};
  auto it = flaps_.find(iface);
  if (it == flaps_.end()) it = flaps_.emplace(std::string(iface), flap{}).first;
  flap& f = it->second;
  if (f.lastFail != MonoTime{} && now - f.lastFail >= kFlapQuiet) f.level = 0;
  f.lastFail = now;
  std::erase_if(f.fails, [&](const auto& kv) { return now - kv.second > kFlapWindow; });
  f.fails[key] = now;
  if (f.fails.size() < kFlapKeys || now < f.until) return {false, {}};
  Duration hold = kFlapHoldBase;
  // Levels 0 to 3 give 5, 10, 20 and 40 s. At level 4 the doubling reaches 80 s, is cut to 60 s
  // and leaves the level alone, so it stops growing.
  for (int i = 0; i < f.level && hold <= kFlapHoldMax; i++) hold *= 2;
  if (hold > kFlapHoldMax) {
    hold = kFlapHoldMax;
  } else {
    f.level++;
  }
  f.until = now + hold;
  // Failures during the hold are recorded afresh, so once it ends a single one may start the next.
  f.fails.clear();
  return {true, f.until};
}

bool ifaceFlapTable::entryFailedElsewhere(std::string_view iface, const std::string& entryKey, MonoTime now) {
  if (entryKey.empty()) return false;
  auto& on = entryIfaces_[entryKey];
  std::erase_if(on, [&](const auto& kv) { return now - kv.second > kFlapWindow; });
  on[std::string(iface)] = now;
  if (on.size() == 1) return false;
  // The entry fails wherever it is tried: forget it on every interface.
  for (const auto& [name, at] : on) {
    auto f = flaps_.find(name);
    // Must match the key text noteIfaceLegFailed stores: interface, bar, entry key.
    if (f != flaps_.end()) f->second.fails.erase(name + "|" + entryKey);
  }
  return true;
}

void ifaceFlapTable::clearIfaceFlaps() {
  std::lock_guard lock(mu_);
  for (auto& [name, f] : flaps_) f.until = MonoTime{};
}

bool ifaceFlapTable::ifaceCoolingOff(std::string_view iface, MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = flaps_.find(iface);
  return it != flaps_.end() && now < it->second.until;
}

void ifaceFlapTable::noteIfaceDelivers(std::string_view iface, MonoTime now) {
  if (iface.empty()) return;
  std::lock_guard lock(deliveredMu_);
  auto it = delivered_.find(iface);
  if (it == delivered_.end()) {
    delivered_.emplace(std::string(iface), now);
  } else {
    it->second = now;
  }
}

bool ifaceFlapTable::ifaceDeliversNow(std::string_view iface, MonoTime now) {
  std::lock_guard lock(deliveredMu_);
  auto it = delivered_.find(iface);
  return it != delivered_.end() && now - it->second <= kIfaceDeliversWindow;
}

std::pair<int, size_t> ifaceFlapTable::stateForTesting(std::string_view iface) {
  std::lock_guard lock(mu_);
  auto it = flaps_.find(iface);
  if (it == flaps_.end()) return {0, 0};
  return {it->second.level, it->second.fails.size()};
}

void ifaceFlapTable::resetForTesting() {
  {
    std::lock_guard lock(mu_);
    flaps_.clear();
    entryIfaces_.clear();
  }
  std::lock_guard lock(deliveredMu_);
  delivered_.clear();
}

const std::shared_ptr<ifaceFlapTable>& processIfaceFlaps() {
  // The pointer is never deleted, so the table stays usable during static destruction.
  static const auto* table = new std::shared_ptr<ifaceFlapTable>(std::make_shared<ifaceFlapTable>());
  return *table;
}

}  // namespace velkor::protocol::vrn::client::plan
