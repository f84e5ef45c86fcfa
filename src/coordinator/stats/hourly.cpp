/*
 * Keeps quality figures for the running hour in separate maps for routes, internets and edges, and
 * writes them to the store as rows. The caller rolls a map to the sample's time before it fetches
 * an accumulator from it, or the sample lands in the wrong hour. Each map has its own hour mark,
 * where 0 means that no hour is held yet. A flush empties its map.
 */
#include "coordinator/stats/hourly.h"

#include <algorithm>

#include "coordinator/stats/collector.h"
#include "data/stats.pb.h"

namespace velkor::coordinator::statistics {

namespace {

constexpr int64_t kHourLengthMs = 3600000;

}  // namespace

void HourlyQuality::RollRoutes(int64_t t) {
  int64_t h = StatsHour(t);
  // Any other hour flushes, an earlier one too, so a clock set back also closes the held hour.
  if (h == routeHour_) return;
  if (routeHour_ != 0) FlushRoutes();
  routeHour_ = h;
}

void HourlyQuality::RollInternet(int64_t t) {
  int64_t h = StatsHour(t);
  if (h == netHour_) return;
  if (netHour_ != 0) FlushInternet(t);
  netHour_ = h;
}

void HourlyQuality::RollEdges(int64_t t) {
  int64_t h = StatsHour(t);
  if (h == edgeHour_) return;
  if (edgeHour_ != 0) FlushEdges();
  edgeHour_ = h;
}

void HourlyQuality::FlushRoutes() {
  std::vector<::data::StatsRouteQuality> out;
  for (const auto& [k, lat] : routes_) {
    // Route() creates an entry on lookup, so one may hold no sample; it gets no row.
    if (lat.samples == 0) continue;
    auto& r = out.emplace_back();
    r.set_hour(routeHour_);
    r.set_relay_node_id(k.node);
    r.set_path(k.path);
    r.set_network(k.network);
    r.set_network_kind(static_cast<::data::StatsNetworkKind>(k.kind));
    lat.Proto(r.mutable_latency());
    r.set_asn(k.asn);
  }
  routes_.clear();
  if (!out.empty()) store_->AddRoutes(out);
}

void HourlyQuality::FlushInternet(int64_t at) {
  // An outage still running is split at the hour's end.
  int64_t cut = std::min(at, netHour_ + kHourLengthMs);
  // Runs before the rows are built, because it adds to their outageMs. With the hour at 3600000
  // and at = 7205000, cut is 7200000: an outage begun at 7190000 adds 10000 ms here and goes on
  // from 7200000 for the next hour.
  for (auto& [name, hour] : internet_) {
    auto it = outages_.find(name);
    if (it == outages_.end() || it->second.empty()) continue;
    StatsWindow& w = it->second.back();
    if (w.Open() && w.health && w.start < cut) {
      hour.outageMs += static_cast<uint32_t>(cut - w.start);
      w.start = cut;
    }
  }
  std::vector<::data::StatsInternetQuality> out;
  for (const auto& [name, hour] : internet_) {
    // An hour without pings still gets its row if it saw an outage.
    if (hour.lat.samples == 0 && hour.outages == 0 && hour.outageMs == 0) continue;
    auto& r = out.emplace_back();
    r.set_hour(netHour_);
    r.set_network_kind(static_cast<::data::StatsNetworkKind>(kind_(name)));
    r.set_adapter_id(StatsAdapterID(name));
    hour.lat.Proto(r.mutable_latency());
    r.set_outages(hour.outages);
    r.set_outage_ms(hour.outageMs);
    r.set_asn(asn_(name));
  }
  internet_.clear();
  if (!out.empty()) store_->AddInternet(out);
}

void HourlyQuality::FlushEdges() {
  std::vector<::data::StatsEdgeQuality> out;
  for (const auto& [k, lat] : edges_) {
    if (lat.samples == 0) continue;
    auto& r = out.emplace_back();
    r.set_hour(edgeHour_);
    r.set_adapter_id(StatsAdapterID(k.adapter));
    r.set_network_kind(static_cast<::data::StatsNetworkKind>(kind_(k.adapter)));
    r.set_asn(asn_(k.adapter));
    r.set_edge_node_id(k.node);
    r.set_ip_version(k.ipVersion);
    r.set_network(k.network);
    lat.Proto(r.mutable_latency());
  }
  edges_.clear();
  if (!out.empty()) store_->AddEdges(out);
}

// The hour marks stay; the next roll then finds empty maps and writes nothing.
void HourlyQuality::Clear() {
  routes_.clear();
  internet_.clear();
  edges_.clear();
}

void HourlyQuality::FlushHeld(int64_t now) {
  if (routeHour_ != 0) FlushRoutes();
  if (netHour_ != 0) FlushInternet(now);
  if (edgeHour_ != 0) FlushEdges();
}

}  // namespace velkor::coordinator::statistics
