// The collector's figures of the running hour: each relay route's probes,
// each internet's pings and outages, each entry node's pings. A sample of a
// later hour first writes the held hour into the store. Not locked: the
// collector calls it under its own lock, and its name functions too.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/stats/latency.h"
#include "coordinator/stats/store.h"

namespace velkor::coordinator::statistics {

// A span of an internet's or every internet's outage (end 0: still open);
// health marks one its health check saw rather than a missing adapter.
struct StatsWindow {
  int64_t start = 0, end = 0;
  bool health = false;
  bool Open() const { return end == 0; }
  bool Overlaps(int64_t from, int64_t to) const { return start <= to && (end == 0 || end >= from); }
};
using StatsOutages = std::map<std::string, std::vector<StatsWindow>, std::less<>>;

class HourlyQuality {
 public:
  struct RouteKey {
    std::string node, path, network;
    int kind = 0;
    uint32_t asn = 0;
    auto operator<=>(const RouteKey&) const = default;
  };
  struct EdgeKey {
    std::string adapter, node, ipVersion, network;
    auto operator<=>(const EdgeKey&) const = default;
  };
  struct InternetHour {
    StatsLatency lat;
    uint32_t outages = 0;
    uint32_t outageMs = 0;
  };
  using KindFunc = std::function<int(const std::string& iface)>;
  using ASNFunc = std::function<uint32_t(const std::string& iface)>;

  // outages: the collector's, whose running health outages an internet
  // hour's write splits at the hour's end.
  HourlyQuality(std::shared_ptr<StatsStore> store, KindFunc kind, ASNFunc asn, StatsOutages& outages)
      : store_(std::move(store)), kind_(std::move(kind)), asn_(std::move(asn)), outages_(outages) {}

  // Moves each kind to the hour of t, writing the one held before.
  void RollRoutes(int64_t t);
  void RollInternet(int64_t t);
  void RollEdges(int64_t t);
  StatsLatency& Route(const RouteKey& key) { return routes_[key]; }
  InternetHour& Internet(const std::string& iface) { return internet_[iface]; }
  StatsLatency& Edge(const EdgeKey& key) { return edges_[key]; }
  // Drops what the hour held (the usage data was switched off).
  void Clear();
  // Writes every hour held (the collector's shutdown at now).
  void FlushHeld(int64_t now);

 private:
  void FlushRoutes();
  void FlushInternet(int64_t at);
  void FlushEdges();

  std::shared_ptr<StatsStore> store_;
  KindFunc kind_;
  ASNFunc asn_;
  StatsOutages& outages_;
  int64_t routeHour_ = 0;
  std::map<RouteKey, StatsLatency> routes_;
  int64_t netHour_ = 0;
  std::map<std::string, InternetHour, std::less<>> internet_;
  int64_t edgeHour_ = 0;
  std::map<EdgeKey, StatsLatency> edges_;
};

}  // namespace velkor::coordinator::statistics
