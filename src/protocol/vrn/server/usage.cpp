/*
 * Keeps one counter record per user id, shared with whoever adds bytes to it, and turns the
 * records into deltas. Adding to a record needs no lock; flush empties the counters under the
 * shared lock, then takes the exclusive one to drop records that stayed idle and that only the map
 * still holds.
 */
#include "protocol/vrn/server/usage.h"

#include <mutex>

namespace velkor::protocol::vrn::server {

std::string UsageDelta::JSON() const {
  return "{\"user_id\":\"" + UserID.String() + "\",\"session_id\":\"" + SessionID.String() +
         "\",\"relay_up\":" + std::to_string(RelayUp) + ",\"relay_down\":" + std::to_string(RelayDown) +
         ",\"edge_up\":" + std::to_string(EdgeUp) + ",\"edge_down\":" + std::to_string(EdgeDown) + "}";
}

std::shared_ptr<usageCounters> usageMeter::counters(const UUID& user) {
  {
    std::shared_lock lock(mu_);
    auto it = users_.find(user);
    // An outsider's record falls through to the exclusive lock, since clearing its mark also
    // lowers outsiders_.
    if (it != users_.end() && !it->second->outsider.load(std::memory_order_relaxed)) return it->second;
  }
  std::unique_lock lock(mu_);
  auto& rec = users_[user];
  if (!rec) {
    rec = std::make_shared<usageCounters>();
  } else if (rec->outsider.exchange(false)) {
    outsiders_--;  // the user has an entry now
  }
  return rec;
}

std::shared_ptr<usageCounters> usageMeter::outsiderCounters(const UUID& user) {
  {
    std::shared_lock lock(mu_);
    auto it = users_.find(user);
    if (it != users_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Looked up again: another thread may have added the user between the two locks, and counting it
  // twice would use up the cap.
  auto it = users_.find(user);
  if (it != users_.end()) return it->second;
  if (outsiders_ >= outsider_cap_) return nullptr;
  auto rec = std::make_shared<usageCounters>();
  rec->outsider = true;
  outsiders_++;
  users_.emplace(user, rec);
  return rec;
}

std::vector<UsageDelta> usageMeter::flush(const std::function<UUID(const UUID&)>& session_id) {
  std::vector<UsageDelta> out;
  std::vector<UUID> idle;
  {
    std::shared_lock lock(mu_);
    for (const auto& [user, rec] : users_) {
      UsageDelta d;
      d.RelayUp = rec->relayUp.exchange(0);
      d.RelayDown = rec->relayDown.exchange(0);
      d.EdgeUp = rec->edgeUp.exchange(0);
      d.EdgeDown = rec->edgeDown.exchange(0);
      if (d.RelayUp || d.RelayDown || d.EdgeUp || d.EdgeDown) {
        rec->idleFlushes = 0;
        d.UserID = user;
        // Runs with mu_ held shared, so session_id must not call back into this meter.
        if (session_id) d.SessionID = session_id(user);
        out.push_back(d);
      } else if (rec->idleFlushes.fetch_add(1) + 1 >= kIdleFlushesBeforeDelete) {
        // A held record goes past 60 and is listed again at each idle flush until it is let go.
        idle.push_back(user);
      }
    }
  }
  if (!idle.empty()) {
    // Bytes may have come since the walk, so each record is checked again. Nobody can copy a
    // record out of the map under this lock, so a use count of 1 holds until the erase.
    std::unique_lock lock(mu_);
    for (const auto& user : idle) {
      auto it = users_.find(user);
      if (it == users_.end()) continue;
      auto& rec = *it->second;
      if (rec.idleFlushes < kIdleFlushesBeforeDelete || rec.relayUp || rec.relayDown || rec.edgeUp || rec.edgeDown) {
        continue;
      }
      // A record that a user entry, route session or edge flow still holds
      // stays: bytes counted into a deleted record would reach no flush.
      if (it->second.use_count() > 1) continue;
      if (rec.outsider) outsiders_--;
      users_.erase(it);
    }
  }
  return out;
}

size_t usageMeter::size() {
  std::shared_lock lock(mu_);
  return users_.size();
}

}  // namespace velkor::protocol::vrn::server
