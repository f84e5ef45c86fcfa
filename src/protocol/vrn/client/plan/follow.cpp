// A new session's plan following a running session's routes slot by slot.
#include "protocol/vrn/client/plan/plan.h"

namespace velkor::protocol::vrn::client::plan {

void follow(relaySessionPlan* p, bool isTCP, std::string_view iface, int slot, const std::string& pathKey) {
  if (p == nullptr || pathKey.empty()) return;
  std::lock_guard lock(p->mu);
  const relaySlotKey k{isTCP, std::string(iface), slot};
  std::string old;
  if (auto it = p->slotRoutes.find(k); it != p->slotRoutes.end()) old = it->second;
  if (pathKey != old && slot != kStandbySlot) {
    // Two slots of one interface and transport never hold the same path: an
    // uncarried holder of it takes this slot's previous path.
    for (auto& [other, key] : p->slotRoutes) {
      if (other == k || other.slot == kStandbySlot || other.isTCP != isTCP || other.iface != iface) continue;
      if (key != pathKey) continue;
      if (p->carriedSlots.contains(other) || old.empty()) continue;
      key = old;
    }
  }
  p->slotRoutes[k] = pathKey;
  if (slot != kStandbySlot) p->carriedSlots.insert(k);
}

}  // namespace velkor::protocol::vrn::client::plan
