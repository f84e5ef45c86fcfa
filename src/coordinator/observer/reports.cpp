/*
 * Turns what WatchedRoutes and the route activities hold into reports for others to read. The
 * monitoring status joins each watched route with a node record and path metrics; probe events and
 * slot lists are copied out of the activities under each activity's own shared lock. Missing hooks
 * and activities lead to empty or partly filled answers, not errors. The slot snapshot goes
 * through a cache that is given the collector as a callback.
 */
#include "coordinator/observer/reports.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "coordinator/observer/round.h"
#include "data/names.h"
#include "data/records.h"

namespace velkor::coordinator::observer {

namespace {

// The casts matter: std::isspace is undefined for a negative char, which a byte above 127 can be.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

adapter::RouteProbeSlotMetric MetricOf(const ProbedRouteSlot& s) {
  adapter::RouteProbeSlotMetric m;
  m.Slot = s.Slot;
  m.PathKey = s.PathKey;
  m.Iface = s.Iface;
  m.Network = s.Network;
  m.Latency = s.Latency;
  m.PacketLoss = s.PacketLoss;
  m.Jitter = s.Jitter;
  m.Score = s.Score;
  return m;
}

}  // namespace

RouteReports::RouteReports(runtime::Clock& clock, WatchedRoutes& routes, ReportHooks hooks)
    : clock_(clock), routes_(routes), hooks_(std::move(hooks)), slots_(&clock) {}

// Tries the node hook first, then the node list by id or name, then by address. Names from the
// route key come before those from the tag, so within each lookup by name the key wins when the
// two point to different nodes.
std::shared_ptr<const data::Node> RouteReports::ResolveNode(const std::string& key, const RelayRoutePtr& route) {
  std::vector<std::string> names;
  auto add = [&](std::string s) {
    if (!s.empty() && std::find(names.begin(), names.end(), s) == names.end()) names.push_back(std::move(s));
  };
  add(Trim(relayIDOfRouteKey(key)));
  add(Trim(key));
  if (route) {
    add(Trim(relayIDOfRouteKey(route->tag())));
    add(Trim(route->tag()));
  }
  if (hooks_.node) {
    for (const auto& n : names) {
      if (auto node = hooks_.node(n)) return node;
    }
  }
  if (!hooks_.nodes) return nullptr;
  auto all = hooks_.nodes();
  // Names are the outer loop, so an earlier name wins over an earlier place in the list.
  for (const auto& n : names) {
    for (const auto& node : all) {
      if (node && (node->id() == n || node->name() == n)) return node;
    }
  }
  std::string addr = route ? Trim(route->addr()) : "";
  if (addr.empty()) return nullptr;
  for (const auto& node : all) {
    if (!node) continue;
    // Compared as plain text, so another spelling of the same IPv6 address does not match.
    if (node->ipv4() == addr || node->ipv6() == addr) return node;
    for (const auto& ip : node->additional_ips()) {
      if (ip == addr) return node;
    }
  }
  return nullptr;
}

adapter::RouteMonitoringStatus RouteReports::GetMonitoringData() {
  auto routes = routes_.AllEntries();
  adapter::RouteMonitoringStatus status;
  status.TotalRoutes = static_cast<int64_t>(routes.size());
  status.Timestamp.time = clock_.Wall();
  for (const auto& [key, w] : routes) {
    adapter::RouteMonitoringData d;
    d.RouteTag = key;
    d.Address = w->Route ? w->Route->addr() : "";
    d.NodeRoutes = w->Route ? w->Route->routes_size() : 0;
    d.Connections = routes_.GetRouteConnections(key);
    d.LastUpdate.time = w->LastUpdateWall;
    d.IsActive = w->IsActive;
    d.Status = "WATCHING";
    if (auto node = ResolveNode(key, w->Route)) {
      d.Country = node->country();
      d.Region = node->region();
      d.Area = node->area();
      d.City = data::NodeCity(*node);
      d.Latitude = node->latitude();
      d.Longitude = node->longitude();
      d.NodeId = node->id();
      d.NodeName = node->name();
    } else {
      // Without a node the entry still carries the ID taken from the key; the place fields stay as
      // constructed.
      d.NodeId = relayIDOfRouteKey(key);
    }
    if (w->Route && w->Route->routes_size() > 0 && hooks_.route_metrics) {
      RouteMetrics m = hooks_.route_metrics(key, *w->Route);
      d.AvgLatency = m.avg;
      d.MinLatency = m.min;
      d.MaxLatency = m.max;
      d.PacketLoss = m.loss;
      d.Jitter = m.jitter;
      d.Score = m.score;
    }
    status.Routes.push_back(std::move(d));
  }
  return status;
}

void RouteReports::emitRouteProbe(const std::string& key, const std::vector<ProbedRouteSlot>& slots) {
  auto a = routes_.Activity(key);
  if (!a || !hooks_.emit) return;
  adapter::RouteProbeEvent ev;
  {
    // The lock covers just these two fields and ends before emit, so a receiver may lock the
    // activity itself.
    std::shared_lock lock(a->Mutex);
    ev.Upload = a->LastUpload;
    ev.Download = a->LastDownload;
  }
  ev.RouteTag = key;
  for (const auto& s : slots) ev.Slots.push_back(MetricOf(s));
  ev.Connections = routes_.GetRouteConnections(key);
  ev.Timestamp.time = clock_.Wall();
  // The hook takes std::any, so a receiver has to cast to exactly adapter::RouteProbeEvent.
  hooks_.emit("route-probe", std::move(ev));
}

std::vector<adapter::RouteProbeEvent> RouteReports::LatestRouteProbes() {
  auto all = routes_.AllActivities();
  std::vector<adapter::RouteProbeEvent> out;
  for (const auto& [key, a] : all) {
    adapter::RouteProbeEvent ev;
    {
      std::shared_lock lock(a->Mutex);
      // A route without probed slots gives no event; leaving the block also releases the lock.
      if (a->ProbedSlots.empty()) continue;
      for (const auto& s : a->ProbedSlots) ev.Slots.push_back(MetricOf(s));
      ev.Upload = a->LastUpload;
      ev.Download = a->LastDownload;
    }
    ev.RouteTag = key;
    ev.Connections = routes_.GetRouteConnections(key);
    // This is the time of the call, not of the probe.
    ev.Timestamp.time = clock_.Wall();
    out.push_back(std::move(ev));
  }
  return out;
}

std::vector<ProbedRouteSlot> RouteReports::latestProbedSlots(const std::string& key) {
  auto a = routes_.Activity(key);
  if (!a) return {};
  std::shared_lock lock(a->Mutex);
  return a->ProbedSlots;
}

std::vector<ProbedRouteSlot> RouteReports::collectProbedSlots() {
  auto all = routes_.AllActivities();
  std::vector<ProbedRouteSlot> out;
  runtime::MonoTime now = clock_.Now();
  for (const auto& [k, a] : all) {
    std::shared_lock lock(a->Mutex);
    out.insert(out.end(), a->ProbedSlots.begin(), a->ProbedSlots.end());
    // An exploration 29 seconds old still counts; at 30 seconds it is left out.
    if (a->ExploreSlots.empty() || now - a->ExploreAt >= kExploreFresh) continue;
    std::set<std::string> own;
    // A leg with a regular probe hides its exploration, so readers don't get both. legKey leaves
    // the slot number out, so differing numbers do not matter.
    for (const auto& s : a->ProbedSlots) own.insert(legKey(s.Iface, s.Network, s.PathKey));
    for (const auto& s : a->ExploreSlots) {
      if (!own.count(legKey(s.Iface, s.Network, s.PathKey))) out.push_back(s);
    }
  }
  return out;
}

std::shared_ptr<ProbedSnapshot> RouteReports::ProbedSlotsSnapshot() {
  // The collection is passed as a callback, so slots_ decides when it runs.
  return slots_.get([this] { return collectProbedSlots(); });
}

}  // namespace velkor::coordinator::observer
