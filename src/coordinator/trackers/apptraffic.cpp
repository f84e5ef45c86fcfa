/*
 * Turns the meter's counts into UI events, traffic rows and waits for downloads. Run paces Tick,
 * which settles the gaming state first and then emits each view that has a watcher and is due. The
 * watch calls also return a first picture, so a new watcher need not wait for a tick. Traffic rows
 * start from the meter's connections and gain profile, title, rule and node by matching network
 * and local port against the registry's trackers. Everything outside comes in through the hooks,
 * which are checked before use because each may be empty.
 */
#include "coordinator/trackers/apptraffic.h"

#include <algorithm>
#include <cctype>

#include "apptraffic/meter.h"
#include "data/records.h"
#include "runtime/chan.h"
#include "runtime/timer.h"

namespace velkor::coordinator::trackers {

namespace {

// Shares ownership of the engine's meter, so the meter lives at least as long as a view that uses
// it.
class EngineMeter final : public TrafficMeter {
 public:
  explicit EngineMeter(std::shared_ptr<apptraffic::Meter> m) : m_(std::move(m)) {}
  adapter::AppTrafficSnapshot Snapshot(bool with_history) override { return m_->Snapshot(with_history); }
  std::vector<adapter::TrafficConnection> Connections() override { return m_->Connections(); }
  void SetGaming(bool gaming) override { m_->SetGaming(gaming); }
  void SetRules(const std::vector<adapter::AppLimitRule>& rules) override { m_->SetRules(rules); }
  int64_t ProfileDelay(const std::string& profile_id, int64_t n) override { return m_->ProfileDelay(profile_id, n); }
  bool Gaming() override { return m_->Gaming(); }
  int64_t TunnelDelay(std::string_view program_path, int64_t n) override { return m_->TunnelDelay(program_path, n); }
  std::vector<std::string> SeenPrograms() override { return apptraffic::SeenPrograms(m_.get()); }

 private:
  std::shared_ptr<apptraffic::Meter> m_;
};

// Builds the key that joins a meter row to a tracker, for example "udp/50123". The network keeps
// TCP and UDP on one port apart. No address is included, so flows of one network on the same local
// port share an entry.
std::string FlowKey(std::string_view network, std::string_view port) {
  std::string k(network);
  k += '/';
  k += port;
  return k;
}

}  // namespace

std::shared_ptr<TrafficMeter> MeterView(std::shared_ptr<apptraffic::Meter> meter) {
  // Wrapping a null would give a non-null view that passes every meter check and then fails on its
  // first call.
  if (!meter) return nullptr;
  return std::make_shared<EngineMeter>(std::move(meter));
}

// The clock is read from hooks_, not from the moved-out parameter, which relies on hooks_ being
// declared before clock_. The clock is not owned and must outlive the view.
AppTrafficView::AppTrafficView(AppTrafficHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock ? hooks_.clock : &runtime::SystemClock()) {}

void AppTrafficView::Run(const runtime::Context& ctx) {
  if (!hooks_.meter) return;
  auto ticker = runtime::Ticker::New(*clock_, kAppTrafficPeriod);
  for (;;) {
    std::optional<runtime::MonoTime> tick;
    runtime::RecvCase ticked(ticker->C(), tick);
    runtime::SignalCase done(ctx.Done());
    // Select returns the index of the ready case, so done has to stay first for 0 to mean that the
    // context ended.
    if (runtime::Select({&done, &ticked}) == 0) break;
    Tick(tick ? *tick : clock_->Now());
  }
  ticker->Stop();
}

void AppTrafficView::Tick(runtime::MonoTime t) {
  if (!hooks_.meter) return;
  // Runs before the views so that the meter already knows the new flag when a snapshot is taken in
  // the same tick.
  UpdateGaming(t);
  EmitAppTraffic(t);
  EmitAllTraffic(t);
}

void AppTrafficView::Emit(std::string_view event, std::any value) {
  if (hooks_.emit) hooks_.emit(event, std::move(value));
}

void AppTrafficView::UpdateGaming(runtime::MonoTime t) {
  if (HasGameConnection()) last_game_ = t;
  // The comparison is strict: a game last seen at 10 s keeps the state on at 69.999 s and lets it
  // go at 70 s. With no game seen yet the state is off.
  bool gaming = last_game_ && t - *last_game_ < kGamingHold;
  hooks_.meter->SetGaming(gaming);
  // The meter is told at every tick, the UI only when the state flips.
  if (gaming != gaming_) {
    gaming_ = gaming;
    Emit("gaming-state", gaming);
  }
}

bool AppTrafficView::HasGameConnection() {
  if (!hooks_.registry) return false;
  bool found = false;
  hooks_.registry->Range([&](const std::shared_ptr<Tracker>& t) {
    auto recorded = t->Metadata().Metadata.Profile;
    if (!recorded) return true;
    // The stored profile's flags win: a flag gained after routing counts.
    Ref<data::Profile> now = hooks_.profile ? hooks_.profile(recorded->id()) : nullptr;
    // A profile that is no longer stored is judged by the flags recorded when the connection was
    // routed.
    uint32_t flags = (now ? now : recorded)->flags();
    if (flags & data::PROFILE_GAME_PACKET) found = true;
    // Returning false ends the walk at the first game connection.
    return !found;
  });
  return found;
}

void AppTrafficView::EmitAppTraffic(runtime::MonoTime t) {
  size_t n;
  {
    // The lock covers only the count. An emit handler may therefore call back into the watch
    // methods without blocking on this mutex.
    std::lock_guard lock(app_mu_);
    n = app_watchers_.size();
  }
  // The pacing hook is asked only when somebody watches; without the hook a view is due at every
  // tick.
  if (n == 0 || (hooks_.emit_due && !hooks_.emit_due("app-traffic", t))) return;
  Emit("app-traffic", hooks_.meter->Snapshot(false));
}

void AppTrafficView::EmitAllTraffic(runtime::MonoTime t) {
  size_t n;
  {
    // Must be released before AllTrafficRows, which takes the same non-recursive mutex.
    std::lock_guard lock(all_mu_);
    n = all_watchers_.size();
  }
  if (n == 0 || (hooks_.emit_due && !hooks_.emit_due("all-traffic", t))) return;
  Emit("all-traffic", AllTrafficRows());
}

std::optional<adapter::AppTrafficSnapshot> AppTrafficView::SetAppTrafficWatch(std::string_view watcher, bool on) {
  if (!hooks_.meter) return std::nullopt;
  {
    std::lock_guard lock(app_mu_);
    if (on) {
      // A set, so a watcher that registers twice counts once and a single off removes it.
      app_watchers_.emplace(watcher);
    } else if (auto it = app_watchers_.find(watcher); it != app_watchers_.end()) {
      app_watchers_.erase(it);
    }
  }
  if (!on) return std::nullopt;
  // Histories go out only in this first picture; the periodic snapshots leave them out.
  return hooks_.meter->Snapshot(true);
}

std::vector<adapter::TrafficConnection> AppTrafficView::SetAllTrafficWatch(std::string_view watcher, bool on) {
  if (!hooks_.meter) return {};
  {
    std::lock_guard lock(all_mu_);
    if (on) {
      all_watchers_.emplace(watcher);
    } else if (auto it = all_watchers_.find(watcher); it != all_watchers_.end()) {
      all_watchers_.erase(it);
    }
  }
  if (!on) return {};
  return AllTrafficRows();
}

void AppTrafficView::SetAppRoutes(const std::vector<adapter::AppRouteRule>& rules) {
  if (hooks_.set_app_routes) hooks_.set_app_routes(rules);
}

void AppTrafficView::SetAppLimits(const std::vector<adapter::AppLimitRule>& rules) {
  if (hooks_.meter) hooks_.meter->SetRules(rules);
}

bool AppTrafficView::Gaming() { return hooks_.meter && hooks_.meter->Gaming(); }

bool MayThrottle(const data::Profile* profile) {
  if (!profile) return false;
  uint32_t flags = profile->flags();
  return (flags & data::PROFILE_HIGH_TRAFFIC) &&
         !(flags & (data::PROFILE_MULTIPATH | data::PROFILE_GAME_PACKET | data::PROFILE_PREVENT_DISCONNECT));
}

void AppTrafficView::ThrottleProfileDownload(const Ref<data::Profile>& profile, int64_t n) {
  if (!hooks_.meter || !MayThrottle(profile.get())) return;
  int64_t delay = hooks_.meter->ProfileDelay(profile->id(), n);
  if (delay <= 0) return;
  // A wait of 500 ms passes unchanged, one of 5 s becomes 2 s.
  runtime::Duration d = std::min<runtime::Duration>(runtime::Duration(delay), kThrottleCap);
  if (hooks_.sleep) {
    hooks_.sleep(d);
  } else {
    runtime::Sleep(*clock_, d);
  }
}

runtime::Duration AppTrafficView::TunnelDelay(std::string_view program_path, int64_t n) {
  if (!hooks_.meter) return {};
  return runtime::Duration(hooks_.meter->TunnelDelay(program_path, n));
}

// Sleeps for the full d; the cap of ThrottleProfileDownload does not apply here.
void AppTrafficView::Hold(runtime::Duration d) {
  if (d <= runtime::Duration::zero()) return;
  if (hooks_.sleep) {
    hooks_.sleep(d);
  } else {
    runtime::Sleep(*clock_, d);
  }
}

std::vector<adapter::TrafficConnection> AppTrafficView::AllTrafficRows() {
  if (!hooks_.meter) return {};
  std::vector<adapter::TrafficConnection> rows = hooks_.meter->Connections();

  std::map<std::string, Routed> routed;
  if (hooks_.registry) {
    // The registry is walked before all_mu_ is taken, so that mutex is never held while trackers
    // are queried.
    hooks_.registry->Range([&](const std::shared_ptr<Tracker>& t) {
      auto s = t->ConnectionStats();
      if (!s) return true;
      routed[FlowKey(s->network(), s->source_port())] =
          Routed{s->host(), s->profile_id(), s->title_id(), s->rule(), s->node_id()};
      return true;
    });
  }
  {
    runtime::MonoTime now = clock_->Now();
    std::lock_guard lock(all_mu_);
    // Live flows are stamped anew at each call, so the 120 s run from the last call that saw the
    // flow, not from its close. Seen at 0 s and then closed, it is still named at 100 s and gone
    // at 130 s.
    for (const auto& [key, r] : routed) recent_[key] = Recent{r, now};
    for (auto it = recent_.begin(); it != recent_.end();) {
      if (now - it->second.at > kRecentRouted) {
        it = recent_.erase(it);
        continue;
      }
      // emplace keeps a live entry and adds only flows that have ended.
      routed.emplace(it->first, it->second.routed);
      ++it;
    }
  }

  for (auto& row : rows) {
    if (auto it = routed.find(FlowKey(row.Network, std::to_string(row.LocalPort))); it != routed.end()) {
      row.Routed = true;
      // Replaces the meter's host even with an empty one; the reverse lookup below may then fill
      // it.
      row.Host = it->second.host;
      row.ProfileID = it->second.profile;
      row.TitleID = it->second.title;
      row.Rule = it->second.rule;
      row.NodeID = it->second.node;
    }
    auto addr = common::netip::ParseAddr(row.RemoteIP);
    // A row whose remote address does not parse is still returned with its routing fields, but
    // gets no lookup or country.
    if (!addr.Ok() || !addr->IsValid()) continue;
    if (row.Host.empty() && hooks_.reverse_lookup) {
      if (auto domain = hooks_.reverse_lookup(*addr)) row.Host = *domain;
    }
    std::string cc = hooks_.country ? hooks_.country(*addr) : std::string();
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (auto& c : cc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    row.CountryCode = cc;
  }
  return rows;
}

}  // namespace velkor::coordinator::trackers
