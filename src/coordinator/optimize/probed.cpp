/*
 * Turns raw samples and learned qualities into the figures by which paths are ranked, and limits
 * how often the costly parts around them run. The snapshot cache reuses a built slot list by age
 * and generation, without a lock. The throttle keeps its state per key under a mutex and runs the
 * functions given to it outside that lock.
 */
#include "coordinator/optimize/probed.h"

#include <algorithm>

#include "coordinator/optimize/probing.h"
#include "runtime/counted.h"
#include "data/records.h"

namespace velkor::coordinator {

// Interpolates between the two sorted samples around the quantile's position. At quantile 0, {30,
// 10, 20} gives 10; at 0.5, four samples would give the middle of the second and third.
float rankOfSamples(const std::vector<int32_t>& samples, int fallback) {
  if (samples.empty()) return static_cast<float>(fallback);
  std::vector<int32_t> s = samples;
  std::sort(s.begin(), s.end());
  size_t n = s.size();
  double p = kRankQuantile * static_cast<double>(n - 1);
  size_t i = static_cast<size_t>(p);
  // Keeps the upper neighbour inside the list, as with a single sample, where both indexes are 0.
  size_t j = std::min(i + 1, n - 1);
  return static_cast<float>(s[i] + (p - static_cast<double>(i)) * (s[j] - s[i]));
}

float rankLatency(const data::NodeRoute* path) {
  if (path == nullptr) return 0;
  return path->rank_latency() > 0 ? path->rank_latency() : path->avg_latency();
}

ProbedRouteSlot learnedSlotFromQuality(runtime::MonoTime now, ProbedRouteSlot slot, const latency::Quality& q) {
  slot.Latency = q.Latency;
  slot.Jitter = q.Jitter;
  slot.PacketLoss = q.Loss;
  if (q.samples > 2 && q.Latency > 0 && q.Loss < 90) {
    auto [recent, replies] = q.Model.RecentMin(std::chrono::seconds(120), now);
    // One reply in the last two minutes may be an outlier, so the recent minimum needs two;
    // otherwise the model's floor is used.
    float lat = replies >= 2 ? recent : q.Model.Floor();
    float cost = q.Model.Cost(now);
    if (lat <= 0 || cost <= 0) lat = cost = q.Latency;
    // A model without probes counts as availability 0, so the score is taken at loss 100 while the
    // slot keeps the quality's own loss.
    float availability = q.Model.Probes() > 0 ? q.Model.Availability() : 0;
    slot.Latency = lat;
    auto lat_ms = static_cast<int32_t>(lat + 0.5f);
    slot.Score = scoreFromMetrics(static_cast<int32_t>(cost + 0.5f), lat_ms, lat_ms, 0, 100 - availability);
  } else {
    slot.PacketLoss = 100;
  }
  return slot;
}

std::pair<ProbedRouteSlot, bool> learnedSlot(runtime::MonoTime now, ProbedRouteSlot slot,
                                             latency::Qualities* qualities) {
  if (qualities == nullptr) return {std::move(slot), false};
  auto [q, found] = qualities->Get(slot.Iface, slot.Network, slot.PathKey, now);
  if (!found) return {std::move(slot), false};
  return {learnedSlotFromQuality(now, std::move(slot), q), true};
}

ProbedSnapshotCache::ProbedSnapshotCache(runtime::Clock* clock)
    : clock_(clock ? *clock : runtime::SystemClock()) {}

std::shared_ptr<ProbedSnapshot> ProbedSnapshotCache::get(const std::function<std::vector<ProbedRouteSlot>()>& build) {
  uint64_t gen = gen_.load();
  auto snap = snap_.load();
  auto now = clock_.Now();
  if (snap && snap->gen == gen && now - snap->at < kProbedSnapshotAge) return snap;
  // Two readers may rebuild at once; the last store wins and both are valid.
  auto fresh = std::make_shared<ProbedSnapshot>();
  // The generation was read before the build, so a Bump during it makes the next get build again
  // rather than serve outdated slots.
  fresh->gen = gen;
  fresh->at = now;
  if (build) fresh->slots = build();
  snap_.store(fresh);
  return fresh;
}

PoolSyncThrottle::PoolSyncThrottle(runtime::Context ctx, runtime::Clock* clock)
    : clock_(clock ? *clock : runtime::SystemClock()), ctx_(std::move(ctx)) {}

// After a run at 0 ms, a call at 300 ms is armed with a wait of 700 ms. A wait of zero means run
// now, as an armed wait is above zero.
void PoolSyncThrottle::run(const std::string& key, std::function<void()> fn) {
  runtime::Duration wait{};
  {
    std::lock_guard lock(mu_);
    auto now = clock_.Now();
    auto it = last_.find(key);
    bool long_ago = it == last_.end() || now - it->second >= kPoolSyncEvery;
    if (long_ago) {
      last_[key] = now;
    } else {
      if (pending_[key]) return;  // dropped: the armed run carries its own function
      pending_[key] = true;
      wait = kPoolSyncEvery - (now - it->second);
    }
  }
  if (wait == runtime::Duration{}) {
    if (fn) fn();
    return;
  }
  // Needs an owning shared_ptr; the timer itself does not keep the throttle alive.
  std::weak_ptr<PoolSyncThrottle> weak = weak_from_this();
  clock_.Schedule(clock_.Now() + wait, [weak, key, fn = std::move(fn)] {
    auto self = weak.lock();
    if (!self) return;
    // The clock fires after the coordinator's close as well, and the sync
    // reaches the coordinator through the observer: none once it ended.
    const bool started = runtime::SpawnCountedUnlessEnded(self->ctx_, self->tasks_, self, "pool-sync", [self, key, fn] {
      {
        // Cleared before fn runs, so a call made meanwhile arms a new run instead of being
        // dropped.
        std::lock_guard lock(self->mu_);
        self->pending_.erase(key);
        self->last_[key] = self->clock_.Now();
      }
      if (fn) fn();
    }, nullptr);
    if (!started) {
      std::lock_guard lock(self->mu_);
      self->pending_.erase(key);  // the next call runs again
    }
  });
}

}  // namespace velkor::coordinator
