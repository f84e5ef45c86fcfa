// Server overrides, longest prefix first. Lookups scan under the read lock;
// every change rebuilds the ordered list under the write lock, so a lookup
// sees the whole list before a change or the whole list after it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "geoip/reader.h"

namespace velkor::geoip {

class OverrideStore {
 public:
  std::shared_ptr<const Geo> Lookup(const common::netip::Addr& address) const;
  void Set(Override o);
  void Delete(std::string_view id);
  void ReplaceAll(std::vector<Override> list);

 private:
  void RebuildLocked();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Override> by_id_;  // guarded by mu_
  std::vector<Override> by_bits_;                    // guarded by mu_; longest prefix first
};

}  // namespace velkor::geoip
