// Fixtures of the statistics tests: tracker records and a collector over an
// in-memory store.
#pragma once

#include <memory>
#include <string>

#include "common/uuid/uuid.h"
#include "coordinator/stats/collector.h"
#include "data/coordinator.pb.h"
#include "data/stats.pb.h"

namespace velkor::coordinator::statistics::testing {

// A whole hour, 10:00 UTC.
inline constexpr int64_t kHour10 = 1700042400000;
// Tests count their times from this constant, so a value off the hour should stop the build.
static_assert(kHour10 % 3600000 == 0);

// Each call makes a new id, so two calls with one profile are two connections. Title and node stay
// unset when their text is empty, while the profile is set in every case.
inline trackers::TrackerMetadata Conn(const std::string& profile, uint32_t flags = 0, const std::string& title = "",
                                      const std::string& node = "") {
  trackers::TrackerMetadata m;
  m.ID = common::uuid::NewV4();
  auto p = std::make_shared<data::Profile>();
  p->set_id(profile);
  p->set_flags(flags);
  m.Metadata.Profile = p;
  if (!title.empty()) {
    auto t = std::make_shared<data::Title>();
    t->set_id(title);
    m.Metadata.Title = t;
  }
  if (!node.empty()) {
    auto n = std::make_shared<data::Node>();
    n->set_id(node);
    m.Metadata.Node = n;
  }
  return m;
}

// The two callbacks answer from the interface name alone: 2 for "wlan0" and 1 otherwise, then 0
// for an empty name and 64500 otherwise. Pass a store to share it between collectors; without one
// an in-memory store is made.
inline std::shared_ptr<StatsCollector> NewCollector(std::shared_ptr<StatsStore> store = nullptr) {
  if (!store) store = StatsStore::Open("");
  auto c = std::make_shared<StatsCollector>(
      store, [](std::string_view iface) { return iface == "wlan0" ? 2 : 1; },
      [](std::string_view iface) { return iface.empty() ? 0u : 64500u; });
  c->SetEnabled(true);
  return c;
}

}  // namespace velkor::coordinator::statistics::testing
