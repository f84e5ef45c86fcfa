// The entry measurements of the servers by key: node id + "-ipv4" or
// "-ipv6" per IP version, the preferred of the two under the bare id.
// Values are replaced whole, never changed in place.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "data/fwd.h"

namespace velkor::coordinator::freshness {

class NodeRouteStore {
 public:
  std::shared_ptr<const data::NodeRoute> Load(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = routes_.find(key);
    return it == routes_.end() ? nullptr : it->second;
  }
  // Null deletes.
  void Store(const std::string& key, std::shared_ptr<const data::NodeRoute> route) {
    std::unique_lock lock(mu_);
    if (route) routes_[key] = std::move(route);
    else routes_.erase(key);
  }
  std::map<std::string, std::shared_ptr<const data::NodeRoute>> Snapshot() const {
    std::shared_lock lock(mu_);
    return {routes_.begin(), routes_.end()};
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const data::NodeRoute>, std::less<>> routes_;  // under mu_
};

}  // namespace velkor::coordinator::freshness
