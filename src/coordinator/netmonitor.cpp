/*
 * Builds the network monitor views from the stores in MonitorSources and sends them to the open
 * views. Setting a range registers a watch and returns the first snapshot at once; the emit passes
 * then rebuild the same snapshots for the watched ranges. Both the monitor and the detail view
 * take their figures from InterfaceCard, so a change there shows in both. The wall time is read
 * once per pass and handed down, which keeps the charts of one pass on the same time base.
 */
#include <cmath>
#include <cstdio>

#include "coordinator/netmonitor.h"

#include "coordinator/optimize/probing.h"
#include "coordinator/optimize/paths.h"
#include "coordinator/optimize/serverlegs.h"
#include "data/names.h"
#include "data/records.h"
#include "coordinator/relaychoice.h"

namespace velkor::coordinator {

namespace {

// Both tables are indexed by the range number, so rng must be 0 to 3. They differ only in the
// first range, where latency has 500 ms buckets and traffic 1000 ms ones.
constexpr std::array<int64_t, 4> kLatencyBucket = {500, 2500, 7500, 30000};
constexpr std::array<int64_t, 4> kTrafficStep = {1000, 2500, 7500, 30000};
constexpr int64_t kLiveLegAgeMs = 15'000;

// Bytes 0x0A, 0xFF give "0A:FF"; an empty address gives an empty string.
std::string MacText(const std::vector<uint8_t>& hw) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < hw.size(); i++) {
    std::snprintf(b, sizeof b, "%02X", hw[i]);
    out += (i ? ":" : "") + std::string(b);
  }
  return out;
}

int64_t MonitorUnixMs(runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch()).count();
}

}  // namespace

// The hooks keep references to the task group and to this object, so neither may go away while a
// gateway ping can still run. The stores behind sources are held by reference too and must outlive
// the monitors.
NetworkMonitors::NetworkMonitors(runtime::Clock& clock, EventBus& events, TaskGroup& tasks, HookWiring& wiring,
                                 MonitorSources sources,
                                 std::function<internet::AdapterInfo(int index, const std::string& name)> adapter_info)
    : clock_(clock), events_(events), src_(std::move(sources)), adapter_info_(std::move(adapter_info)) {
  internet::GatewayPings::Hooks g;
  g.clock = &clock_;
  g.go = [&tasks](std::function<void()> fn) { tasks.SpawnOrRun("coordinator-gateway-ping", std::move(fn)); };
  g.ping = [this](const common::netip::Addr& addr, const common::control::Interface& iface) {
    auto network = src_.interfaces.Network();
    return internet::PingGateway(addr, iface, network ? network->InterfaceFinder() : nullptr);
  };
  // Noted before the move below, which would otherwise leave emptied hooks to note.
  wiring.Note("gateways", g);
  gateways_ = std::make_unique<internet::GatewayPings>(std::move(g));
}

internet::AdapterInfo NetworkMonitors::AdapterInfoOf(int index, const std::string& name) {
  return adapter_info_ ? adapter_info_(index, name) : internet::LookupAdapterInfo(index, name);
}

void NetworkMonitors::PingGateways() { gateways_->Tick(watches_.Watched(), src_.interfaces.ProbedInterfaces()); }

std::optional<adapter::OverviewChart> NetworkMonitors::SetOverviewRange(std::string_view watch_key,
                                                                       std::string_view range) {
  // A negative range number means the request was not accepted, and the caller gets no chart.
  int rng = src_.overview.SetActive(watch_key, range);
  if (rng < 0) return std::nullopt;
  return src_.overview.Snapshot(rng, MonitorUnixMs(clock_), scoreFromMetrics);
}

void NetworkMonitors::EmitOverview() {
  // The rate gate runs on Now(), while the charts need Wall() for Unix times. Checking the gate
  // first avoids building snapshots that would not be sent.
  if (!events_.UIEmitDue("overview", clock_.Now())) return;
  int64_t now_ms = MonitorUnixMs(clock_);
  for (int r : src_.overview.Due()) events_.Emit("overview", src_.overview.Snapshot(r, now_ms, scoreFromMetrics));
}

std::optional<int32_t> NetworkMonitors::BestInternetPing() {
  // Takes a whole snapshot of range 0, so it costs as much as drawing the monitor. A best ping of
  // 0 or less counts as no measurement.
  auto m = NetworkMonitorSnapshot(0, MonitorUnixMs(clock_));
  if (m.Summary.Quality == "down" || m.Summary.BestPing <= 0) return std::nullopt;
  return m.Summary.BestPing;
}

internet::LiveLegs NetworkMonitors::LiveLegsNow(int64_t now_ms) {
  std::vector<adapter::RelayLeg> legs;
  if (src_.chart_store) legs = src_.chart_store->AllLiveLegs(now_ms);
  // Returning here spares fetching the node map when nothing is live, or when there is no chart
  // store.
  if (legs.empty()) return {};
  NodeMap nodes = src_.catalog.GetNodes();
  return internet::LiveLegsByIface(legs, [&](std::string_view entry) {
    return nodeIDAndVersionForIP(entry, nodes).first;
  });
}

std::optional<internet::ServerNode> NetworkMonitors::ServerNodeOf(const std::string& node_id) {
  auto n = src_.catalog.GetNode(node_id);
  if (!n) return std::nullopt;
  return internet::ServerNode{n->name(), n->country(), data::NodeCity(*n)};
}

// Default is left for the caller to set, as it depends on the system's interface and not on the
// card.
adapter::NetworkInterfaceMonitor NetworkMonitors::InterfaceCard(const common::control::Interface& iface, int rng,
                                                            int64_t now_ms, const internet::LiveLegs& legs) {
  adapter::NetworkInterfaceMonitor c;
  auto info = AdapterInfoOf(iface.Index, iface.Name);
  c.Name = iface.Name;
  c.Kind = internet::InterfaceKind(iface.Name, info.type);
  c.Status = "online";
  if (auto it = legs.counts.find(iface.Name); it != legs.counts.end()) c.GameLegs = it->second;
  std::tie(c.ISP, c.ASN) = src_.adapter_networks.adapterISP(iface.Name);
  // The order matters: an interface without internet shows "no_internet" even while its routes are
  // warming.
  if (src_.interfaces.InterfaceInternetDown(iface.Name)) {
    c.Status = "no_internet";
  } else if (src_.warmup.InterfaceRouteWarming(iface.Name)) {
    c.Status = "warming";
  }
  auto& p = c.Ping;
  p.Step = kLatencyBucket[rng];
  bool have = false;
  // The callback gets null for an interface without latency samples. It fills p and have by
  // reference, and the lines after the call rely on it having run.
  src_.overview.WithLatency(iface.Name, [&](const charts::OverviewLatency* lat) {
    // The chart ends at the last sample while samples still arrive.
    int64_t anchor = lat && now_ms - lat->lastSampleAt < 2000 ? lat->lastSampleAt : now_ms;
    // Rounded down to a whole bucket. With 500 ms buckets, a last sample at 9900 and now at 10700,
    // the anchor is 9900 and the chart ends at 9500; a sample 2000 ms old or more would make now
    // the anchor.
    p.End = anchor / p.Step * p.Step;
    if (!lat) return;
    have = true;
    p.Stats = lat->Stats(rng, anchor).Record();
    lat->RingAt(rng).Each(anchor, [&](size_t, const charts::LatencyBucket* b) {
      if (!b || (b->ok == 0 && b->lost == 0)) {
        // Three kinds of point: -1 for a bucket without samples, 0 for one where every ping was
        // lost, and otherwise the average, at least 1. An average of 0.4 ms would round to 0 and
        // read as loss, hence the lower bound.
        p.Points.push_back(-1);
      } else if (b->ok == 0) {
        p.Points.push_back(0);
      } else {
        p.Points.push_back(std::max<int32_t>(1, static_cast<int32_t>(std::lround(b->sum / b->ok))));
      }
    });
    p.Now = static_cast<int32_t>(std::lround(lat->lastValue));
  });
  p.YMax = have ? internet::PingYMax(p.Stats.Max) : 50;
  // Without an average there is nothing to score, so the score keeps its default.
  if (p.Stats.Avg > 0) {
    p.Score = scoreFromMetrics(static_cast<int32_t>(p.Stats.Avg), p.Stats.Min, p.Stats.Max, p.Stats.Jitter,
                               p.Stats.Loss);
  }
  p.Quality = internet::CardPingQuality(c.Status == "no_internet", p.Stats.Loss, p.Stats.Avg, p.Stats.Jitter);
  auto& t = c.Traffic;
  t.Step = kTrafficStep[rng];
  src_.overview.WithTraffic(iface.Name, [&](const charts::OverviewTraffic* tr) {
    int64_t anchor = tr && now_ms - tr->lastSampleAt < 3000 ? tr->lastSampleAt : now_ms;
    t.End = anchor / t.Step * t.Step;
    int64_t top = 0;
    if (tr) {
      tr->Each(rng, anchor, [&](size_t, const charts::TrafficBucket* b) {
        // An empty bucket gives -1, which keeps a gap apart from a true zero rate. Since top
        // starts at 0, these gaps cannot pull the axis below zero.
        int64_t down = b && b->n > 0 ? b->down / b->n : -1, up = b && b->n > 0 ? b->up / b->n : -1;
        t.Down.push_back(down);
        t.Up.push_back(up);
        top = std::max({top, down, up});
      });
      // Live rates appear only while fresh. When the last sample is old, anchor is now, so a
      // sample 5000 ms old leaves Download and Upload at their defaults although the chart is
      // still drawn.
      if (anchor - tr->lastSampleAt <= 3000) {
        t.Download = tr->liveDown;
        t.Upload = tr->liveUp;
      }
    }
    t.YMax = charts::NiceByteCeiling(top);
  });
  // Static, so that the choice below can refer to either set without a copy.
  static const std::set<std::string> kNone;
  auto live = legs.nodes.find(iface.Name);
  c.Servers = internet::InterfaceServers(iface.Name, src_.entry_rtt.Snapshot(), live == legs.nodes.end() ? kNone : live->second,
                                         [this](const std::string& id) { return ServerNodeOf(id); }, 3);
  c.Gateway = gateways_->Snapshot(iface.Name);
  return c;
}

adapter::NetworkMonitor NetworkMonitors::NetworkMonitorSnapshot(int rng, int64_t now_ms) {
  adapter::NetworkMonitor m;
  m.Range = std::string(internet::MonitorRangeName(rng));
  std::string def = src_.interfaces.SystemDefaultInterfaceName();
  auto legs = LiveLegsNow(now_ms);
  for (const auto& i : src_.interfaces.ProbedInterfaces()) {
    if (i.Name.empty()) continue;
    auto card = InterfaceCard(i, rng, now_ms, legs);
    // An empty default name means none is known, and then no card is marked.
    card.Default = !def.empty() && card.Name == def;
    m.Interfaces.push_back(std::move(card));
  }
  // Needs the finished cards, so it comes after the loop.
  internet::Summarize(m);
  return m;
}

// Copies the matching legs under the store's lock and resolves names, places and pings after
// releasing it, so the catalog and route lookups do not run while the store is held.
std::vector<adapter::InterfaceGameRoute> NetworkMonitors::InterfaceGameRoutesOf(const std::string& iface,
                                                                           const std::string& lang, int64_t now_ms) {
  std::vector<internet::SessionLeg> legs;
  if (auto& store = src_.chart_store) {
    std::lock_guard lock(store->mu);
    for (const auto& [profile, conns] : store->live) {
      for (const auto& [conn, entry] : conns) {
        // A leg entry exactly 15000 ms old is still used; at 15001 ms it is dropped.
        if (now_ms - entry.at > kLiveLegAgeMs) continue;
        for (const auto& leg : entry.legs) {
          if (!leg.Backup && leg.Iface == iface) legs.push_back({profile, entry.routeTag, leg});
        }
      }
    }
  }
  if (legs.empty()) return {};
  // One snapshot for all legs, so that they are compared on the same round-trip times.
  auto rtts = src_.entry_rtt.Snapshot();
  internet::GameRouteSources src;
  src.game = [&](const std::string& profile_id) {
    std::pair<std::string, std::string> out;
    auto profile = src_.catalog.GetProfile(profile_id);
    auto title = profile ? src_.catalog.GetTitle(profile->title_id()) : nullptr;
    if (title) {
      out.first = data::LocalizedName(title->name(), lang);
      if (title->has_icon_url()) out.second = title->icon_url();
    }
    // The profile's own name stands in when the title is unknown or has no name; an icon already
    // found is kept.
    if (out.first.empty()) out.first = localizedProfileName(profile.get(), lang);
    return out;
  };
  src.place = [&](const std::string& node_id) -> std::optional<std::pair<std::string, std::string>> {
    auto n = src_.catalog.GetNode(node_id);
    if (!n) return std::nullopt;
    std::string city = localizedName(*n, lang);
    return std::pair{city.empty() ? n->name() : city, n->country()};
  };
  src.hop_city = [&](const std::string& hop) { return src_.directory.hopCityName(hop, lang); };
  src.leg_ping = [&](const std::string& tag, const std::string& path_key) -> int32_t {
    auto route = src_.relay_routes.Load(tag);
    if (!route) return 0;
    for (const auto& r : route->routes()) {
      if (nodeRoutePathKey(&r) != path_key) continue;
      // The first route with this path key decides. A minimum of 0 falls back to the rounded
      // average, so 0 and 23.6 give 24; an unknown tag or path gives 0.
      return r.min_latency() > 0 ? r.min_latency() : static_cast<int32_t>(std::lround(r.avg_latency()));
    }
    return 0;
  };
  src.entry_rtt = [&](const std::string& key) {
    auto it = rtts.find(key);
    return it == rtts.end() ? 0.f : it->second;
  };
  return internet::InterfaceGameRoutes(iface, legs, src);
}

adapter::InterfaceMonitorDetail NetworkMonitors::InterfaceMonitorDetailOf(int rng, const std::string& name,
                                                                    int64_t now_ms, const std::string& lang) {
  adapter::InterfaceMonitorDetail d;
  d.Range = std::string(internet::MonitorRangeName(rng));
  // These values are what the caller sees for an interface that is not probed; a probed one has
  // the whole Interface replaced by its card below.
  d.Interface.Name = name;
  d.Interface.Kind = "other";
  d.Interface.Status = "disconnected";
  d.Uptime = -1;
  // The traffic chart of this interface alone, when traffic was reported
  // for its name (probed or not).
  src_.overview.WithTraffic(name, [&](const charts::OverviewTraffic* tr) {
    int64_t anchor = tr && now_ms - tr->lastSampleAt < 3000 ? tr->lastSampleAt : now_ms;
    if (tr) {
      // A map with this one entry limits the chart to the interface, while tr supplies the totals.
      std::map<std::string, charts::OverviewTraffic> one{{name, *tr}};
      d.Traffic = charts::TrafficChart(&one, tr, rng, anchor);
    } else {
      d.Traffic.Step = kTrafficStep[rng];
      d.Traffic.End = anchor / d.Traffic.Step * d.Traffic.Step;
      d.Traffic.YMax = charts::NiceByteCeiling(0);
    }
  });
  std::optional<common::control::Interface> probed;
  for (const auto& i : src_.interfaces.ProbedInterfaces()) {
    if (i.Name == name) probed = i;
  }
  // The traffic chart is already filled here, so an interface that is no longer probed still shows
  // it, but without latency, info or routes.
  if (!probed) return d;
  auto legs = LiveLegsNow(now_ms);
  d.Interface = InterfaceCard(*probed, rng, now_ms, legs);
  auto live = legs.nodes.find(name);
  // Replaces the servers the card chose, passing 0 where InterfaceCard passes 3.
  d.Interface.Servers = internet::InterfaceServers(name, src_.entry_rtt.Snapshot(),
                                                   live == legs.nodes.end() ? std::set<std::string>{} : live->second,
                                                   [this](const std::string& id) { return ServerNodeOf(id); }, 0);
  std::string def = src_.interfaces.SystemDefaultInterfaceName();
  d.Interface.Default = !def.empty() && def == name;
  auto info = AdapterInfoOf(probed->Index, name);
  d.Info.Description = info.description;
  d.Info.MTU = probed->MTU;
  d.Info.LinkSpeed = info.speed;
  d.Info.MAC = MacText(probed->HardwareAddr);
  for (const auto& a : probed->Addresses) {
    // Link-local addresses are left out of the list.
    if (a.IsValid() && !a.GetAddr().IsLinkLocalUnicast()) d.Info.Addresses.push_back(a.GetAddr().String());
  }
  const auto& p = d.Interface.Ping;
  // The card has no points when no latency was recorded, and then the chart gets no series.
  // Otherwise it reuses the card's figures, so both views agree.
  if (!p.Points.empty()) {
    d.Latency.Step = p.Step;
    d.Latency.End = p.End;
    d.Latency.YMax = p.YMax;
    d.Latency.Stats = p.Stats;
    adapter::OverviewLatencySeries s;
    s.Name = name;
    s.Points = p.Points;
    s.Stats = p.Stats;
    d.Latency.Series.push_back(std::move(s));
  }
  d.Latency.Pending = internet::PendingBuckets(d.Latency.End, d.Latency.Step, now_ms);
  std::tie(d.Uptime, d.Timeouts) = internet::UptimeOf(p.Points);
  d.Routes = InterfaceGameRoutesOf(name, lang, now_ms);
  return d;
}

std::optional<adapter::NetworkMonitor> NetworkMonitors::SetNetworkMonitorRange(std::string_view watch_key,
                                                                           std::string_view range) {
  // No value means the watch gives nothing to show, and no snapshot is built.
  auto rng = watches_.SetNetwork(std::string(watch_key), range);
  if (!rng) return std::nullopt;
  return NetworkMonitorSnapshot(*rng, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          clock_.Wall().time_since_epoch()).count());
}

std::optional<adapter::InterfaceMonitorDetail> NetworkMonitors::SetInterfaceMonitorRange(std::string_view watch_key,
                                                                                     std::string_view iface,
                                                                                     std::string_view range,
                                                                                     std::string_view language) {
  auto d = watches_.SetDetail(std::string(watch_key), std::string(iface), range, std::string(language));
  if (!d) return std::nullopt;
  return InterfaceMonitorDetailOf(d->rng, d->iface,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      clock_.Wall().time_since_epoch()).count(),
                                  d->lang);
}

void NetworkMonitors::EmitNetworkMonitor() {
  if (!events_.UIEmitDue("network-monitor", clock_.Now())) return;
  // Watched ranges and open details come from one pass over the watches. Each detail carries its
  // own range and language, so two views of one interface can differ.
  auto [ranges, details] = watches_.Pass();
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall().time_since_epoch()).count();
  for (int r : ranges) events_.Emit("network-monitor", NetworkMonitorSnapshot(r, now_ms));
  for (const auto& d : details) events_.Emit("interface-monitor", InterfaceMonitorDetailOf(d.rng, d.iface, now_ms, d.lang));
}

}  // namespace velkor::coordinator
