// Interface route warm-up: an interface that comes up while a multipath
// relay session is live is kept out of leg planning until a probe over it
// answers, at the latest 12 s after it was marked; its promotion asks the
// multipath profiles' sessions to re-plan. Also the interface list filters
// built on the marks.
//
// mu_ is a leaf lock; promotion removes the mark under it and logs and
// notifies outside it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"
#include "coordinator/charts/store.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kIfaceWarmLimit = std::chrono::seconds(12);

struct WarmupHooks {
  runtime::Context ctx;  // the coordinator's
  runtime::Clock* clock = nullptr;
  std::shared_ptr<common::logger::Logger> logger;
  // The names of the available IPv4 and IPv6 interfaces (one consistent
  // snapshot of both lists).
  std::function<std::vector<std::string>()> available_interfaces;
  std::function<bool(std::string_view iface)> interface_internet_down;
  // Profile ids with at least one live relay session.
  std::function<std::vector<std::string>()> live_session_profiles;
  std::function<std::shared_ptr<const data::Profile>(std::string_view id)> profile;
  std::function<std::shared_ptr<const data::ProfileState>(std::string_view id)> profile_state;
  // Stores next in place of prev; false when the store no longer holds prev.
  std::function<bool(const std::shared_ptr<const data::ProfileState>& prev,
                     std::shared_ptr<const data::ProfileState> next)>
      replace_profile_state;
  std::function<std::shared_ptr<const data::ClientSettings>()> client_settings;
  // Tells every multipath profile's sessions to re-plan (on a task).
  std::function<void()> notify_multipath_relay_profiles;
  // The route observer's watched route keys and its immediate probe.
  std::function<std::vector<std::string>()> watched_routes;
  std::function<void(std::string_view key)> force_probe_route;
};

// Multipath or prevent-disconnect.
bool isMultipathProfile(const data::Profile* profile);

class IfaceWarmup : public std::enable_shared_from_this<IfaceWarmup> {
 public:
  explicit IfaceWarmup(WarmupHooks hooks);

  void markIfaceRouteWarming(const std::string& name);
  void clearIfaceRouteWarming(const std::string& name);
  void clearIfaceRouteWarmingMissing(const std::map<std::string, bool>& present);
  bool InterfaceRouteWarming(const std::string& name);
  bool InterfaceReadyForRelayLegs(const std::string& name) { return !InterfaceRouteWarming(name); }
  std::vector<std::string> warmingInterfaceNames();
  std::vector<std::string> presentInterfaces(const std::vector<std::string>& names);
  std::vector<std::string> FilterRelayReadyInterfaces(const std::vector<std::string>& names);
  std::vector<std::string> MergeWarmingProbeInterfaces(const std::vector<std::string>& names);
  void promoteWarmedInterface(const std::string& name, const std::string& reason);
  void considerPromoteWarmedInterfaces(const std::vector<charts::ProbedRouteSlot>& slots);
  bool hasLiveMultipathRelaySession();
  void forceProbeAllWatchedRoutes();
  void ensureWarmingIfaceOnLiveProfiles(const std::string& name);

  // The since of a mark (tests).
  std::optional<runtime::MonoTime> WarmingSince(const std::string& name);
  int RunningTasks() const { return tasks_.load(); }

 private:
  struct Entry {
    runtime::MonoTime since;
    uint64_t generation = 0;  // tells a mark from a later one set at the same instant
  };
  // Promotes only the mark of that generation (any mark when 0).
  void promote(const std::string& name, const std::string& reason, uint64_t generation);
  void Log(common::logger::Level level, const std::string& text);

  WarmupHooks hooks_;
  runtime::Clock& clock_;
  std::atomic<int> tasks_{0};
  std::mutex mu_;
  std::map<std::string, Entry> warm_;
  uint64_t next_generation_ = 0;
};

}  // namespace velkor::coordinator
