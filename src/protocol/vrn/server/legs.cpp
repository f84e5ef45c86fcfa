#include "protocol/vrn/server/legs.h"

#include <algorithm>
#include <set>

namespace velkor::protocol::vrn::server {

std::string relayLegRecord::keyText(const legKey& key) {
  if (key.carrier) return "c:" + std::to_string(reinterpret_cast<uintptr_t>(key.carrier));
  return "s:" + key.source.String();
}

std::vector<const relayLeg*> relayLegRecord::listed(const legKey& key) const {
  std::vector<const relayLeg*> out;
  auto it = ids_.find(keyText(key));
  if (it == ids_.end()) return out;
  for (uint64_t id : it->second) {
    if (auto leg = byID_.find(id); leg != byID_.end()) out.push_back(&leg->second);
  }
  return out;
}

void relayLegRecord::apply(uint32_t generation, uint64_t carrying_leg, std::span<const wire::legListEntry> entries,
                           runtime::MonoTime now, const legKey& key) {
  if (generation > version_) {
    version_ = generation;
    std::set<uint64_t> in_list;
    for (const auto& e : entries) {
      in_list.insert(e.id);
      relayLeg& leg = byID_[e.id];
      if (e.role != leg.role || leg.leftAt) leg.active = false;
      leg.role = e.role;
      leg.net = e.net;
      leg.leftAt.reset();
    }
    for (auto it = byID_.begin(); it != byID_.end();) {
      if (in_list.count(it->first)) {
        ++it;
        continue;
      }
      if (!it->second.leftAt) it->second.leftAt = now;
      if (now - *it->second.leftAt >= kLegForgetAfter) {
        it = byID_.erase(it);
      } else {
        ++it;
      }
    }
    // Each list walks the record on the datagram read task: ids made up anew
    // in every list must not grow it for a minute.
    if (byID_.size() > kLegRecordMax) {
      std::vector<std::pair<runtime::MonoTime, uint64_t>> left;
      for (const auto& [id, leg] : byID_) {
        if (leg.leftAt) left.emplace_back(*leg.leftAt, id);
      }
      const size_t drop = std::min(left.size(), byID_.size() - kLegRecordMax);
      std::partial_sort(left.begin(), left.begin() + static_cast<ptrdiff_t>(drop), left.end());
      for (size_t i = 0; i < drop; i++) byID_.erase(left[i].second);
    }
    for (auto it = ids_.begin(); it != ids_.end();) {
      std::erase_if(it->second, [&](uint64_t id) { return !byID_.count(id); });
      it = it->second.empty() ? ids_.erase(it) : std::next(it);
    }
  }
  if (!byID_.count(carrying_leg)) return;
  auto& ids = ids_[keyText(key)];
  if (std::find(ids.begin(), ids.end(), carrying_leg) == ids.end()) ids.push_back(carrying_leg);
}

void relayLegRecord::noteData(const legKey& key) {
  auto it = ids_.find(keyText(key));
  if (it == ids_.end()) return;
  for (uint64_t id : it->second) {
    if (auto leg = byID_.find(id); leg != byID_.end()) {
      leg->second.active = true;
      leg->second.leftAt.reset();
    }
  }
}

bool relayLegRecord::standbyOnly(const legKey& key) const {
  auto legs = listed(key);
  if (legs.empty()) return false;
  return std::all_of(legs.begin(), legs.end(),
                     [](const relayLeg* l) { return l->role == kStandbyRole && !l->active && !l->leftAt; });
}

std::optional<uint8_t> relayLegRecord::netOf(const legKey& key) const {
  auto legs = listed(key);
  if (legs.empty()) return std::nullopt;
  return legs.front()->net;
}

bool relayLegRecord::downlinkTo(const legKey& key, runtime::MonoTime now) const {
  auto legs = listed(key);
  if (legs.empty()) return true;
  return std::any_of(legs.begin(), legs.end(), [&](const relayLeg* l) {
    if (l->leftAt) return now - *l->leftAt < kLegLeftGrace;
    return l->role != kStandbyRole || l->active;
  });
}

bool relayLegRecord::expired(const legKey& key, runtime::MonoTime now) const {
  auto legs = listed(key);
  if (legs.empty()) return false;
  return std::all_of(legs.begin(), legs.end(),
                     [&](const relayLeg* l) { return l->leftAt && now - *l->leftAt >= kLegLeftGrace; });
}

void relayLegRecord::forget(const legKey& key) { ids_.erase(keyText(key)); }

}  // namespace velkor::protocol::vrn::server
