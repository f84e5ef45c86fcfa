/*
 * Keeps overrides in a map by ID, the master copy, and in a list sorted for lookup that is rebuilt
 * from the map after each change.
 */
#include "geoip/override_store.h"

#include <algorithm>
#include <mutex>

namespace velkor::geoip {

std::shared_ptr<const Geo> OverrideStore::Lookup(const common::netip::Addr& address) const {
  std::shared_lock lock(mu_);
  // A mapped address is its IPv4 address, so IPv4 overrides cover both forms.
  common::netip::Addr a = address.Is4In6() ? address.Unmap() : address;
  for (const auto& o : by_bits_) {
    // The first match wins, and the order makes it the most specific: a /24 is found before a /8
    // that also covers the address.
    if (o.Prefix.Contains(a)) {
      return std::make_shared<const Geo>(Geo{o.Country, o.Latitude, o.Longitude});
    }
  }
  return nullptr;
}

void OverrideStore::Set(Override o) {
  std::unique_lock lock(mu_);
  std::string id = o.ID;
  by_id_.insert_or_assign(std::move(id), std::move(o));
  RebuildLocked();
}

void OverrideStore::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  by_id_.erase(std::string(id));
  RebuildLocked();
}

void OverrideStore::ReplaceAll(std::vector<Override> list) {
  std::unordered_map<std::string, Override> by_id;
  for (auto& o : list) {
    std::string id = o.ID;
    by_id.insert_or_assign(std::move(id), std::move(o));  // the later of one ID stays
  }
  // The new map is built before locking, so lookups wait only for the move and the rebuild.
  std::unique_lock lock(mu_);
  by_id_ = std::move(by_id);
  RebuildLocked();
}

// The caller must hold the write lock.
void OverrideStore::RebuildLocked() {
  std::vector<Override> list;
  list.reserve(by_id_.size());
  for (const auto& [id, o] : by_id_) list.push_back(o);
  std::sort(list.begin(), list.end(),
            [](const Override& a, const Override& b) { return a.Prefix.Bits() > b.Prefix.Bits(); });
  by_bits_ = std::move(list);
}

}  // namespace velkor::geoip
