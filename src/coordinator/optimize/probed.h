// Probed-route helpers: the latency by which paths are ranked, a path's
// learned quality as a probe slot, the one-second cache of every probed
// slot, and the once-a-second throttle of probe-pool resyncs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator/charts/store.h"
#include "coordinator/latency/model.h"
#include "data/fwd.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace velkor::coordinator {

using charts::ProbedRouteSlot;

// Samples are ranked at this quantile (0: the smallest).
inline constexpr double kRankQuantile = 0.0;
inline constexpr runtime::Duration kProbedSnapshotAge = std::chrono::seconds(1);
inline constexpr runtime::Duration kPoolSyncEvery = std::chrono::seconds(1);

// The ranking quantile of the samples; the fallback without samples.
float rankOfSamples(const std::vector<int32_t>& samples, int fallback);
// rank_latency when above 0, else avg_latency; 0 for none.
float rankLatency(const data::NodeRoute* path);

// The slot with the learned quality's figures: the model's recent minimum
// (or floor) as latency and a score from its cost; too little learned
// makes the slot unusable (loss 100).
ProbedRouteSlot learnedSlotFromQuality(runtime::MonoTime now, ProbedRouteSlot slot, const latency::Quality& q);
// The learned quality of the slot's interface, network and path key; the
// slot unchanged and false without qualities or without an entry.
std::pair<ProbedRouteSlot, bool> learnedSlot(runtime::MonoTime now, ProbedRouteSlot slot, latency::Qualities* qualities);

struct ProbedSnapshot {
  uint64_t gen = 0;
  runtime::MonoTime at{};
  std::vector<ProbedRouteSlot> slots;
  // Filled once, on first need, by the interface monitor's dead-pair check.
  std::once_flag deadOnce;
  std::map<std::string, bool> dead;
};

// Lock-free: the route observer raises gen when watched routes or their
// samples change; a snapshot serves readers for 1 s while gen stands.
class ProbedSnapshotCache {
 public:
  explicit ProbedSnapshotCache(runtime::Clock* clock = nullptr);
  void Bump() { gen_.fetch_add(1); }
  std::shared_ptr<ProbedSnapshot> get(const std::function<std::vector<ProbedRouteSlot>()>& build);

 private:
  runtime::Clock& clock_;
  std::atomic<uint64_t> gen_{0};
  std::atomic<std::shared_ptr<ProbedSnapshot>> snap_;
};

// At most one run per key a second: a call within the second arms one
// delayed run (with its own function); calls while one is pending drop.
// The function runs on the caller's task or on a task of the timer's; no
// delayed run starts once ctx (the observer's) has ended.
class PoolSyncThrottle : public std::enable_shared_from_this<PoolSyncThrottle> {
 public:
  PoolSyncThrottle(runtime::Context ctx, runtime::Clock* clock);
  void run(const std::string& key, std::function<void()> fn);
  int RunningTasks() const { return tasks_.load(); }

 private:
  runtime::Clock& clock_;
  const runtime::Context ctx_;
  std::atomic<int> tasks_{0};
  std::mutex mu_;
  std::map<std::string, runtime::MonoTime> last_;
  std::map<std::string, bool> pending_;
};

}  // namespace velkor::coordinator
