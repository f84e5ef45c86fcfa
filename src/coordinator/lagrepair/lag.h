// Lag judgement and repair of a watched route: which leg lags (loss of
// probe replies beyond what the user's own internet loses, or a rise of the
// path's minimum ping beyond the internet's own rise), the lag clock that
// confirms it, the proven path that may replace it, the demotions the
// tunnel asks about while it re-plans, the carried-traffic feed and the
// relay path events.
//
// The search and the choice copy what they need under the activity's read
// lock and compute outside it; the lag clock is written under its write
// lock. The demotions have a mutex of their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/charts.h"
#include "adapter/views.h"
#include "coordinator/charts/store.h"
#include "coordinator/latency/model.h"
#include "coordinator/observer/observer.h"
#include "runtime/clock.h"

namespace velkor::coordinator::lagrepair {

using observer::LagLeg;
using observer::RouteActivity;
using observer::RoutePtr;
using runtime::Duration;
using runtime::MonoTime;

inline constexpr size_t kLagSamples = 24;
inline constexpr Duration kLagStale = std::chrono::seconds(30);
inline constexpr size_t kSevereMinSamples = 12;
inline constexpr double kSevereExcess = 50;
inline constexpr Duration kRiseWindow = std::chrono::seconds(60);
inline constexpr int kRiseReplies = 5;
inline constexpr float kRiseMin = 15;
inline constexpr float kRiseShare = 0.2f;
inline constexpr Duration kLagConfirm = std::chrono::seconds(180);
inline constexpr Duration kSevereConfirm = std::chrono::seconds(45);
inline constexpr Duration kSwapCooldown = std::chrono::seconds(300);
inline constexpr Duration kDemotion = std::chrono::seconds(600);
inline constexpr Duration kMoveDelay = std::chrono::seconds(2);
inline constexpr Duration kSkipEvery = std::chrono::seconds(15);
inline constexpr float kFasterBy = 10;
inline constexpr float kFasterShare = 0.1f;
inline constexpr int64_t kLiveLegMs = 15000;

// What the user's own internet explains on an interface.
struct Allowance {
  bool poor = false;
  float loss = 0;  // percent
  float rise = 0;  // ms
};
// From the interface's raw internet ping series (0 or less: no answer).
Allowance internetAllowanceOf(const std::vector<float>& series);

struct LagVerdict {
  LagLeg leg;
  std::string reason;
  bool lagging = false;
};
using AllowanceFunc = std::function<Allowance(std::string_view iface)>;

// The lagging leg of the route, if any; a severe loss wins over a ping
// rise, the larger excess between legs of one kind.
LagVerdict laggingLeg(RouteActivity* a, MonoTime now, const AllowanceFunc& allowance, latency::Qualities* q);
// A ping-rise excess lags when it is at least max(0.2 x floor, 15 ms).
bool riseLags(float excess, float floor);

// The lag clock: the same leg lagging on every tick for 180 s (45 s with a
// severe reason) confirms it.
bool lagConfirmedOn(RouteActivity& a, const std::string& leg_key, bool lagging, std::string_view reason,
                    MonoTime now);

struct ReplacementAsk {
  std::string iface;
  std::string network;
  std::string pathKey;  // the lagging one
  float recent = 0;
  bool severe = false;
};
// The cheapest proven candidate (in order) not in use on the lagging
// leg's network ("network|path key" in in_use), and, for a lag that is not
// severe, at least 10 ms and 10 % faster.
RoutePtr provenReplacement(const std::vector<RoutePtr>& candidates, const std::set<std::string>& in_use,
                           latency::Qualities& q, MonoTime now, const ReplacementAsk& ask);

// "network|path key" of the non-backup live legs of the route's profiles,
// pruning live-leg records older than 15 s (under the store's mutex).
std::set<std::string> livePathsInUse(charts::RouteChartStore& store, const std::vector<std::string>& profiles,
                                     std::string_view route_key, int64_t now_ms);

// Relay route patching: the pieces the relay route store lends.
struct PatchHooks {
  std::function<std::map<std::string, observer::RelayRoutePtr>()> relay_routes;
  // The route with the path at index replaced; null when nothing changes.
  std::function<observer::RelayRoutePtr(const observer::RelayRoutePtr& route, int index, const data::NodeRoute& path)>
      replace_at_index;
  std::function<bool(const data::RelayRoute& a, const data::RelayRoute& b)> equivalent;
  // The published patch (empty: nothing published).
  std::function<std::map<std::string, observer::RelayRoutePtr>(const std::string& relay_id,
                                                               std::map<std::string, observer::RelayRoutePtr> patch)>
      publish;
};
std::map<std::string, observer::RelayRoutePtr> replaceRoutePath(const std::string& route_key,
                                                               const std::string& old_path_key,
                                                               const RoutePtr& new_path, const PatchHooks& h);
// The deep copy of route with its path at index replaced; null when the new
// path's key is empty, is the old one, or is elsewhere in the list already.
observer::RelayRoutePtr replaceRouteAtIndexCopy(const observer::RelayRoutePtr& route, int index,
                                                const data::NodeRoute& path);
bool relayRoutesSame(const data::RelayRoute& a, const data::RelayRoute& b);

// Demoted paths by leg key, 600 s each.
class PathDemotions {
 public:
  void demote(std::string_view iface, std::string_view network, std::string_view path_key,
              std::string_view target, MonoTime now);
  // The target and whether the leg's path is demoted at now.
  std::pair<std::string, bool> demoted(std::string_view iface, std::string_view network,
                                       std::string_view path_key, MonoTime now);
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<MonoTime, std::string>, std::less<>> routes_;
};

// The quality table's carried-traffic figures from a link report; at_ms
// gives the report's time on the monotonic clock.
void feedLegCarry(const adapter::LinkQuality& q, latency::Qualities& qualities,
                  const std::function<MonoTime(int64_t at_ms)>& at);

// The relay id of a route tag: cut before its last "-ipv4-", else its last
// "-ipv6-" (found after the first character), else the whole tag.
std::string relayIDOfRouteTag(std::string_view tag);

// The event as it is recorded and shown: a fresh version 4 id when it has
// none, now when it has no time.
adapter::RelayPathEvent prepareRelayPathEvent(adapter::RelayPathEvent e, runtime::WallTime now);

// printf-style texts for the log and reason lines.
std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velkor::coordinator::lagrepair
