// The coordinator's side of the usage statistics: the collector over its
// store, what only the coordinator knows (an interface's network kind, the
// adapter and capture mode of a new session), the feeds from the trackers
// and the route chart store, the statistics loop with its uploads, the
// ratings and the live view of the front end.
#include "common/exceptions/exceptions.h"
#include "coordinator/statistics.h"

#include "coordinator/handler.h"
#include "coordinator/legs/loadbalance.h"
#include "coordinator/stats/traces.h"
#include "runtime/counted.h"
#include "data/records.h"
#include "data/stats.pb.h"

namespace velkor::coordinator {

namespace ex = common::exceptions;
using common::logger::Level;

namespace {

// Connects the usage statistics collector and its upload loop to the rest of the coordinator. The
// constructor opens the store, builds the collector over it and then the loop over the collector,
// handing each the callbacks it needs. Probes, path events, pings and internet state flow into the
// collector; intervals come back out as events, and batches leave through the loop as server
// requests. The collector is shared and may outlive this object, so its callbacks check the owner
// first. Collection depends on SetStatisticsEnabled, and ticking on StartStatsTick.
constexpr int64_t kLiveLegsMs = 15000;

// Whatever is below a millisecond is cut off, not rounded: 1.2349 s gives 1234.
int64_t StatsUnixMs(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The first adapter with exactly this name decides. Unknown means there was nothing to look at: no
// network manager, an empty name or no such adapter. Other means the adapter exists but is neither
// WiFi, cellular nor Ethernet.
int Statistics::StatsNetworkKind(std::string_view iface) {
  auto network = interfaces_.Network();
  if (!network || iface.empty()) return ::data::STATS_NETWORK_KIND_UNKNOWN;
  for (const auto& i : network->NetworkInterfaces()) {
    if (i.Name != iface) continue;
    if (i.Type == constant::InterfaceTypeWIFI) return ::data::STATS_NETWORK_KIND_WIFI;
    if (i.Type == constant::InterfaceTypeCellular) return ::data::STATS_NETWORK_KIND_CELLULAR;
    if (i.Type == constant::InterfaceTypeEthernet) return ::data::STATS_NETWORK_KIND_ETHERNET;
    return ::data::STATS_NETWORK_KIND_OTHER;
  }
  return ::data::STATS_NETWORK_KIND_UNKNOWN;
}

statistics::StatsSessionStart Statistics::StatsSessionInfo(Ref<data::ProfileState> state) {
  statistics::StatsSessionStart s;
  s.iface = hooks_.session_interface(std::move(state));
  // Without the callback captureMode keeps its initial value, so an unknown mode is not reported
  // as "ndis".
  if (options_.tun_capture) s.captureMode = options_.tun_capture() ? "tun" : "ndis";
  return s;
}

// The references are stored, and tasks is captured by the loop's spawn hook, so all of them must
// outlive this object. The collector is built before the loop, which takes a share of it.
Statistics::Statistics(const runtime::Context& ctx, runtime::Clock& clock, InterfaceChoice& interfaces,
                       Session& session, DeviceInfo& device, Requests& requests, EventBus& events, TaskGroup& tasks,
                       HookWiring& wiring, StatisticsOptions options, StatisticsHooks hooks)
    : ctx_(ctx),
      clock_(clock),
      interfaces_(interfaces),
      session_(session),
      device_(device),
      requests_(requests),
      events_(events),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {
  // The collector is shared with the trackers' and the chart store's feeds,
  // which may outlive this: its sources reach this only while the owner lives.
  auto owner = tasks.Owner();
  auto store = statistics::StatsStore::Open(options_.stats_path ? *options_.stats_path : statistics::StatsStorePath());
  collector_ = std::make_shared<statistics::StatsCollector>(
      store,
      [this, owner](std::string_view iface) {
        // The locked pointer is held in a local until the call returns, so the owner can't be
        // destroyed halfway through the lookup. Once the owner is gone the answer is 0, unknown.
        auto alive = owner.lock();
        return alive ? StatsNetworkKind(iface) : 0;
      },
      [this, owner](std::string_view iface) {
        auto alive = owner.lock();
        return alive ? hooks_.asn(std::string(iface)) : 0u;
      },
      [this, owner](const ::data::StatsSessionInterval& iv) {
        if (auto alive = owner.lock()) events_.Emit("stats-interval", json::RawMessage(statistics::StatsRecordJSON(iv)));
      });

  // These hooks capture this without the owner check used above: the loop belongs to this object,
  // and its task holds the coordinator.
  statistics::StatsLoopHooks h;
  h.clock = &clock_;
  h.refresh_adapters = [this] { hooks_.refresh_adapters(); };
  h.flush_traces = [this](int64_t now, bool force) { hooks_.flush_traces(now, force); };
  h.send_reports = [this] {
    hooks_.send_relay_failures();
    SendCrashReports();
    hooks_.send_profile_logs();
  };
  h.can_sync = [this] { return session_.CanSyncWithServer(); };
  // Keeps the outcomes apart for the loop: err for a failed request, a reply without answered when
  // no record came back, and answered with success or with the server's error text.
  h.send_batch = [this](const ::data::StatsReportPayload& batch) {
    statistics::StatsReply r;
    auto answer = requests_.Fetch(data::REPORT_STATS, &batch);
    if (!answer.Ok()) {
      r.err = answer.Err();
      return r;
    }
    if (*answer == nullptr) return r;
    r.answered = true;
    r.success = (*answer)->success();
    if (!r.success) r.error = HandleError(answer->get()).Text();
    return r;
  };
  // The order matters, because the client version falls back to the app version set just before
  // it. With core "1.4" and no client version both read "1.4"; with neither, both read "unknown".
  h.fill = [this](::data::StatsReportPayload& b) {
    b.set_device_hash(device_.DeviceHash());
    b.set_app_version(options_.core_version.empty() ? "unknown" : options_.core_version);
    b.set_client_version(options_.client_version.empty() ? b.app_version() : options_.client_version);
    b.set_os("windows");
    b.set_arch("amd64");
  };
  h.emit = [this](std::string_view event, std::any value) { events_.Emit(event, std::move(value)); };
  h.log = [this](bool error, const std::string& text) { Log(error ? Level::kError : Level::kDebug, text); };
  // The loop's task holds the coordinator, as every task of the coordinator.
  h.spawn = [&tasks](std::function<void()> fn) { return tasks.Spawn("coordinator-stats", std::move(fn)); };
  // Scaling by 2^-53 maps a 53-bit integer onto [0, 1): 0 gives 0, and 2^53 - 1 gives a value just
  // below 1. A double holds each step exactly.
  h.draw = [] { return static_cast<double>(legs::RandomBits53()) * 0x1p-53; };
  // Has to come before the next line, which moves h away.
  wiring.Note("stats_loop", h);
  loop_ = std::make_unique<statistics::StatsLoop>(collector_, std::move(h));
}

void Statistics::Log(Level level, const std::string& text) {
  if (options_.logger) options_.logger->Log(level, text);
}

void Statistics::FillChartHooks(charts::StoreHooks& h) {
  // The chart store keeps these hooks, so they hold the collector weakly: they don't prolong its
  // life, and calls after its end are dropped.
  std::weak_ptr<statistics::StatsCollector> weak = collector_;
  h.route_changed = [weak](std::string_view profile, int64_t n) {
    if (auto c = weak.lock()) c->RouteChanged(profile, n);
  };
  // Needs no collector, since the sample is written into the trace passed in.
  h.trace_sample = [](charts::ConnTrace& t, int64_t at, uint32_t slot, float v) {
    statistics::AddTraceSample(t, at, slot, v);
  };
  h.actual_ping = [weak](std::string_view profile, uint32_t ok, uint32_t lost, int64_t at, float sum, float min,
                         float max) {
    if (auto c = weak.lock()) c->ActualPing(profile, ok, lost, at, sum, min, max);
  };
}

void Statistics::RecordStatsProbes(charts::RouteChartStore& store, std::string_view routeTag,
                                   const std::vector<std::string>& profiles,
                                   const std::map<std::string, charts::ProbedRouteSlot>& slots, int64_t at) {
  if (!collector_->IsEnabled() || slots.empty()) return;
  std::map<std::string, std::vector<adapter::RelayLeg>> legs;
  {
    std::lock_guard lock(store.mu);
    for (const auto& profile : profiles) {
      // Creates the entry before the lookup, so a profile without live legs is still handed on,
      // with an empty list.
      auto& list = legs[profile];
      auto live = store.live.find(profile);
      if (live == store.live.end()) continue;
      for (auto it = live->second.begin(); it != live->second.end();) {
        // Legs last seen more than 15 seconds before the round are removed from the store itself,
        // not just skipped. At 100000, an entry from 85000 stays and one from 84999 goes. erase
        // returns the next iterator, so only the other branch advances.
        if (at - it->second.at > kLiveLegsMs) {
          it = live->second.erase(it);
          continue;
        }
        list.insert(list.end(), it->second.legs.begin(), it->second.legs.end());
        ++it;
      }
    }
  }
  // Called after the block has released store.mu, so the collector's work doesn't hold up the
  // chart store.
  collector_->Probes(statistics::StatsRelayNodeID(routeTag), slots, legs, at);
}

void Statistics::FlushTraces(charts::RouteChartStore& store, int64_t now, bool force) {
  statistics::FlushTraces(store, collector_.get(), now, force, [this](std::string_view iface) {
    return statistics::TraceRouteInfo{StatsNetworkKind(iface), hooks_.asn(std::string(iface))};
  });
}

void Statistics::RecordStatsPathEvent(const adapter::RelayPathEvent& event) {
  collector_->PathEvent(event);
}

void Statistics::RecordStatsEdgePing(std::string_view iface, std::string_view node_id, std::string_view version,
                                      std::string_view network, float ms, runtime::WallTime at) {
  collector_->EdgePing(iface, node_id, version, network, ms, StatsUnixMs(at));
}

// Two copies of the switch: StatisticsEnabled reads the atomic flag, while the feeds here ask the
// collector. Both must be set together.
void Statistics::SetStatisticsEnabled(bool on) {
  enabled_.store(on);
  collector_->SetEnabled(on);
}

void Statistics::StartStatsTick(runtime::Duration period) {
  // exchange lets only the first caller through, even when two race. A later call is ignored, its
  // period too, and since nothing here clears the flag the loop is not started again after
  // CloseStats.
  if (tick_started_.exchange(true)) return;
  loop_->Start(ctx_, period);
}

void Statistics::CloseStats() { loop_->Close(); }

void Statistics::RecordStatsInternetState() {
  if (!collector_->IsEnabled()) return;
  std::vector<std::string> names;
  for (const auto& i : interfaces_.ProbedInterfaces()) {
    if (!i.Name.empty()) names.push_back(i.Name);
  }
  std::map<std::string, bool> down;
  // Only adapters that are down get an entry. With eth0 and wlan0 probed and wlan0 down, names
  // holds both and down holds wlan0 alone.
  for (const auto& n : interfaces_.InternetDownSet()) down[n] = true;
  collector_->InternetState(names, down, StatsUnixMs(clock_.Wall()));
}

namespace {

// Both pointers of an entry are dereferenced, so each must have its session and its interval set.
adapter::LiveStats LiveOf(std::pair<bool, std::vector<statistics::LiveStatsEntry>> live) {
  adapter::LiveStats out;
  out.Enabled = live.first;
  for (const auto& e : live.second) {
    out.Sessions.push_back({json::RawMessage(statistics::StatsRecordJSON(*e.session)),
                            json::RawMessage(statistics::StatsRecordJSON(*e.interval))});
  }
  return out;
}

}  // namespace

Result<adapter::LiveStats> Statistics::GetProfileStats(std::string_view profile_id) {
  if (!hooks_.is_admin()) return ex::New("connection logs are for admins");
  std::string id(profile_id);
  // An empty id matches nothing; without that test it would match every session that has no
  // profile id.
  return LiveOf(collector_->Live(
      [&](const ::data::StatsGameSession& s) { return !id.empty() && s.profile_id() == id; }, StatsUnixMs(clock_.Wall())));
}

Result<adapter::LiveStats> Statistics::GetTitleStats(std::string_view title_id) {
  if (!hooks_.is_admin()) return ex::New("connection logs are for admins");
  std::string id(title_id);
  // Matches on the title, so sessions of different profiles with the same title id come back
  // together.
  return LiveOf(collector_->Live(
      [&](const ::data::StatsGameSession& s) { return !id.empty() && s.title_id() == id; }, StatsUnixMs(clock_.Wall())));
}

// Ratings go to the loop without the admin check that guards the live view.
Error Statistics::RateSession(std::string_view session_id, int64_t rating, std::vector<std::string> tags,
                               std::string_view comment) {
  return loop_->RateSession(session_id, rating, std::move(tags), comment);
}

Error Statistics::RateProfileSession(std::string_view profile_id, int64_t rating, std::vector<std::string> tags,
                                      std::string_view comment) {
  return loop_->RateProfileSession(profile_id, rating, std::move(tags), comment);
}

}  // namespace velkor::coordinator
