// Internet health of the verified interfaces, judged from their ping
// windows after every ping pass: the down marks (an interface is only taken
// out of use while another one is healthy), the time an outage began, and
// the flap records that hold a flapping interface down for a growing time.
// No lock of its own: the owner's ping lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/charts/store.h"
#include "runtime/clock.h"

namespace velkor::coordinator::internet {

using runtime::Duration;
using runtime::MonoTime;

// The raw samples of one interface's ping tracker, oldest first; 0 or less
// is a failure.
using Window = std::vector<float>;
using Windows = std::map<std::string, Window, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

inline constexpr Duration kLongOutage = std::chrono::seconds(60);
inline constexpr Duration kDeadSinceLead = std::chrono::seconds(5);
inline constexpr Duration kHealthyLead = std::chrono::seconds(2);
inline constexpr Duration kFlapHalfLife = std::chrono::seconds(600);
inline constexpr Duration kFlapHoldBase = std::chrono::seconds(30);
inline constexpr Duration kFlapHoldMax = std::chrono::seconds(300);

// Failures among the last 20 samples, 5 each; 0 below 20 samples.
int Loss20(const Window& w);
// The last 4 answered and the loss of the last 20 is at most 50.
bool Healthy(const Window& w);
// The loss of the last 20 is at least 75, or the last 10 all failed.
bool Outage(const Window& w);

struct NicFlap {
  double drops = 0;  // decaying count of transitions to down
  std::optional<MonoTime> lastDown;
  std::optional<MonoTime> healthySince;  // while held

  // drops with a half-life of 10 minutes since the last drop.
  double decayed(MonoTime now) const;
  // 0 below 2 drops (nearest whole), else 30 s doubling per drop, at most 300 s.
  Duration hold() const;
};

// The dead-since stamps after this pass and the names back after an outage
// of 60 s or more (sorted).
std::pair<std::map<std::string, MonoTime, std::less<>>, std::vector<std::string>> NextInternetDeadSince(
    const Windows& windows, const std::map<std::string, MonoTime, std::less<>>& old, MonoTime now);
NameSet NextInternetDown(const Windows& windows, const NameSet& old);
// Puts interfaces that came back but are held into next, and counts drops.
void HoldFlappingNICs(NameSet& next, const NameSet& old, const Windows& windows,
                      std::map<std::string, NicFlap, std::less<>>& flaps, MonoTime now);

struct HealthChange {
  std::vector<std::string> down, up, recovered;  // each sorted
};

class InternetHealth {
 public:
  HealthChange Update(const Windows& windows, MonoTime now);
  bool Down(std::string_view name) const { return !name.empty() && down_.contains(name); }
  const NameSet& DownSet() const { return down_; }
  const std::map<std::string, MonoTime, std::less<>>& DeadSince() const { return dead_since_; }
  const std::map<std::string, NicFlap, std::less<>>& Flaps() const { return flaps_; }

 private:
  NameSet down_;
  std::map<std::string, MonoTime, std::less<>> dead_since_;
  std::map<std::string, NicFlap, std::less<>> flaps_;
};

struct LatencySnapshot {
  int32_t score = 0;
  int samples = 0;
  float average = 0;
  float jitter = 0;
  float loss = 0;
  bool operator==(const LatencySnapshot&) const = default;
};
// Over the last 20 samples of each window.
LatencySnapshot LatencySnapshotOf(const std::vector<Window>& windows);
// The fault test on an interface that is not down: at least 6 samples and
// loss of 15 or more, jitter of 80 ms or more, or a score of 1 to 44.
bool SnapshotShowsFault(const LatencySnapshot& s);

// Interfaces without fault and those at fault (each sorted): an interface is
// at fault when its internet is, or when two or more of its paths all went
// unanswered while a path of another interface answered.
std::pair<std::vector<std::string>, std::vector<std::string>> RouteFaultIfaces(
    const std::vector<std::string>& ifaces, const std::vector<charts::ProbedRouteSlot>& slots,
    const std::function<bool(const std::string&)>& internet_fault);

}  // namespace velkor::coordinator::internet
