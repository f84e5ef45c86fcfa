// A relay session about to run out of legs asks for a quick re-optimisation
// of its relay: at most one per relay every 180 s, none while a full
// optimisation runs. The re-optimisation runs on a task of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "adapter/coordinator/optional.h"
#include "common/logger/logger.h"
#include "runtime/clock.h"

namespace velkor::coordinator {

inline constexpr runtime::Duration kQuickOptimizeGap = std::chrono::seconds(180);
inline constexpr runtime::Duration kQuickOptimizeLimit = std::chrono::seconds(2);

class QuickOptimizes {
 public:
  // True (and now recorded) when the relay had no quick re-optimisation in
  // the last 180 s; entries 180 s old or more are dropped then.
  bool due(const std::string& relay_id, runtime::MonoTime now);

 private:
  std::mutex mu_;
  std::optional<std::unordered_map<std::string, runtime::MonoTime>> last_;  // under mu_, made on first use
};

struct LegShortageHooks {
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<common::logger::Logger> logger;
  // A full optimisation run is in progress (never when empty).
  std::function<bool()> optimize_running;
  // Re-measures one relay's routes with a time limit, forced past its own
  // per-relay limit (nothing when empty).
  std::function<void(const std::string& relay_id, runtime::Duration limit, bool force)> refresh_relay_route;
  // Starts a task; runs fn inline when empty.
  std::function<void(std::function<void()>)> go;
};

class LegShortage : public adapter::LegShortageReporter {
 public:
  explicit LegShortage(LegShortageHooks hooks);
  // route_tag: a relay route tag; reason follows ": a session " in the log.
  void LegsRunningOut(std::string_view route_tag, std::string_view reason) override;
  QuickOptimizes& Quick() { return quick_; }

 private:
  LegShortageHooks hooks_;
  runtime::Clock& clock_;
  QuickOptimizes quick_;
};

}  // namespace velkor::coordinator
