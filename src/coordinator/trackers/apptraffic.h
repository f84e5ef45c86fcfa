// The coordinator's side of the per-application traffic meter: the 1 s loop
// that keeps the gaming state and feeds the "app-traffic" and "all-traffic"
// views, the UI's watch calls, the per-program routes and limits, and the
// download throttle of high-traffic profiles.
//
// The loop runs on one task; the gaming fields are its own. Each watcher set
// has its own mutex, held only to change or count it; the recent-routed
// memory sits under the all-traffic mutex. The throttle holds no lock while
// it sleeps. Without a meter nothing runs and the views are empty.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/views.h"
#include "common/netip/addr.h"
#include "coordinator/trackers/registry.h"
#include "runtime/context.h"

namespace velkor::apptraffic {
class Meter;
}

namespace velkor::coordinator::trackers {

inline constexpr runtime::Duration kAppTrafficPeriod = std::chrono::seconds(1);
inline constexpr runtime::Duration kGamingHold = std::chrono::seconds(60);
inline constexpr runtime::Duration kRecentRouted = std::chrono::seconds(120);
inline constexpr runtime::Duration kThrottleCap = std::chrono::seconds(2);

// What the views use of the meter.
class TrafficMeter {
 public:
  virtual ~TrafficMeter() = default;
  virtual adapter::AppTrafficSnapshot Snapshot(bool with_history) = 0;
  virtual std::vector<adapter::TrafficConnection> Connections() = 0;
  virtual void SetGaming(bool gaming) = 0;
  virtual void SetRules(const std::vector<adapter::AppLimitRule>& rules) = 0;
  // Nanoseconds to wait before delivering n bytes under the profile's cap.
  virtual int64_t ProfileDelay(const std::string& profile_id, int64_t n) = 0;
  virtual bool Gaming() = 0;
  // Nanoseconds to wait before delivering n bytes of the program's download
  // under its dedicated-IP tunnel limits.
  virtual int64_t TunnelDelay(std::string_view /*program_path*/, int64_t /*n*/) { return 0; }
  // The programs counted, most traffic first (none by default).
  virtual std::vector<std::string> SeenPrograms() { return {}; }
};

// High-traffic profiles that are not multipath, game-packet or
// prevent-disconnect: the ones whose downloads the view may slow.
bool MayThrottle(const data::Profile* profile);

// The engine's meter behind the view's interface; null gives null.
std::shared_ptr<TrafficMeter> MeterView(std::shared_ptr<apptraffic::Meter> meter);

struct AppTrafficHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<Registry> registry;
  std::shared_ptr<TrafficMeter> meter;  // null: the engine runs without capture
  std::function<void(std::string_view event, std::any value)> emit;
  // Whether a throttled view may go out at t (the window's pacing).
  std::function<bool(std::string_view event, runtime::MonoTime t)> emit_due;
  // The profile now stored under an id.
  std::function<Ref<data::Profile>(std::string_view id)> profile;
  // The DNS router's reverse mapping and the geo reader's country code;
  // empty functions find nothing.
  std::function<std::optional<std::string>(const common::netip::Addr&)> reverse_lookup;
  std::function<std::string(const common::netip::Addr&)> country;
  // The per-application NAT table's rules; empty: no table.
  std::function<void(const std::vector<adapter::AppRouteRule>&)> set_app_routes;
  // runtime::Sleep on the clock when empty.
  std::function<void(runtime::Duration)> sleep;
};

class AppTrafficView {
 public:
  explicit AppTrafficView(AppTrafficHooks hooks);

  // The 1 s loop until ctx ends; returns at once without a meter.
  void Run(const runtime::Context& ctx);
  // One tick of the loop at t.
  void Tick(runtime::MonoTime t);

  std::optional<adapter::AppTrafficSnapshot> SetAppTrafficWatch(std::string_view watcher, bool on);
  std::vector<adapter::TrafficConnection> SetAllTrafficWatch(std::string_view watcher, bool on);
  void SetAppRoutes(const std::vector<adapter::AppRouteRule>& rules);
  void SetAppLimits(const std::vector<adapter::AppLimitRule>& rules);
  bool Gaming();
  // May sleep (at most kThrottleCap) on the download's writing task.
  void ThrottleProfileDownload(const Ref<data::Profile>& profile, int64_t n);
  // The meter's wait for n bytes under the program's tunnel limits; zero
  // without a meter.
  runtime::Duration TunnelDelay(std::string_view program_path, int64_t n);
  // Holds the download's writing task for d.
  void Hold(runtime::Duration d);
  std::vector<adapter::TrafficConnection> AllTrafficRows();
  bool HasMeter() const { return hooks_.meter != nullptr; }
  std::vector<std::string> SeenPrograms() { return hooks_.meter ? hooks_.meter->SeenPrograms() : std::vector<std::string>{}; }

 private:
  struct Routed {
    std::string host, profile, title, rule, node;
  };
  struct Recent {
    Routed routed;
    runtime::MonoTime at;
  };
  void UpdateGaming(runtime::MonoTime t);
  bool HasGameConnection();
  void EmitAppTraffic(runtime::MonoTime t);
  void EmitAllTraffic(runtime::MonoTime t);
  void Emit(std::string_view event, std::any value);

  AppTrafficHooks hooks_;
  runtime::Clock* clock_;

  // Loop task only.
  std::optional<runtime::MonoTime> last_game_;
  bool gaming_ = false;

  std::mutex app_mu_;
  std::set<std::string, std::less<>> app_watchers_;
  std::mutex all_mu_;
  std::set<std::string, std::less<>> all_watchers_;
  std::map<std::string, Recent> recent_;  // under all_mu_
};

}  // namespace velkor::coordinator::trackers
