/*
 * Decides which address the internet ping goes to and runs the sampling passes. PingTargets
 * combines the user's stored choice with the best id found by measurement; a caller asks
 * BeginBestMeasurement, pings the presets itself and hands the answers to FinishBestMeasurement.
 * PingSampler starts one task per interface, and the tasks pass their results through a queue
 * shared by the pass, its timer and the drain task.
 */
#include "coordinator/internet/pingloop.h"

#include <condition_variable>
#include <deque>

namespace velkor::coordinator::internet {

void PingTargets::SetPresets(PingTargetPresets presets) {
  std::unique_lock lock(mu_);
  presets_ = std::move(presets);
}

PingTargetPresets PingTargets::Presets() const {
  std::shared_lock lock(mu_);
  return presets_;
}

std::string PingTargets::TargetID() const {
  std::shared_lock lock(mu_);
  return stored_ ? *stored_ : std::string(kBestPing);
}

std::string PingTargets::EffectivePresetID() const {
  std::shared_lock lock(mu_);
  if (stored_ && *stored_ != kBestPing) return *stored_;
  return best_.empty() ? std::string(kFallbackPreset) : best_;
}

// The caller must hold mu_ for as long as it uses the reference, which points into presets_. An
// unknown id gives the first row, and an empty list gives an empty row.
const PingTargetPreset& PingTargets::RowLocked(const std::string& id) const {
  static const PingTargetPreset none;
  for (const auto& p : presets_) {
    if (p.id == id) return p;
  }
  return presets_.empty() ? none : presets_.front();
}

PingAddresses PingTargets::Selected(int route_ip) const {
  // Taken before the lock because EffectivePresetID locks mu_ itself, and one thread must not lock
  // a std::shared_mutex twice.
  std::string id = EffectivePresetID();
  if (id.empty() || id == kBestPing) id = kFallbackPreset;
  std::shared_lock lock(mu_);
  const PingTargetPreset& row = RowLocked(id);
  if (route_ip == kRouteIPv6 && !row.ipv6.empty()) return {"", row.ipv6, row.ipv6};
  // An IPv6 route also ends up here when the row has no IPv6 address, and then pings over IPv4.
  if (route_ip == kRouteIPv4 || route_ip == kRouteIPv6) return {row.ipv4, "", row.ipv4};
  return {row.ipv4, row.ipv6, row.ipv6.empty() ? row.ipv4 : row.ipv4 + " / " + row.ipv6};
}

std::string PingTargets::PresetPingAddress(const PingTargetPreset& row, int route_ip) {
  return route_ip == kRouteIPv6 && !row.ipv6.empty() ? row.ipv6 : row.ipv4;
}

PingTargets::SetOutcome PingTargets::Set(std::string id) {
  if (id.empty()) id = kBestPing;
  SetOutcome out;
  {
    std::unique_lock lock(mu_);
    std::string old = stored_ ? *stored_ : std::string(kBestPing);
    out.changed = id != old;
    stored_ = id;
    // Forgetting the best id lets a later return to "bestPing" measure at once, even 10 s after
    // the last stamp.
    if (id != kBestPing) best_.clear();
  }
  out.resolveBest = out.changed && id == kBestPing;
  return out;
}

bool PingTargets::BeginBestMeasurement() {
  if (TargetID() != kBestPing) return false;
  bool held = !ResolvedBestID().empty();
  std::lock_guard lock(best_mu_);
  auto now = clock_.Now();
  // Without a best id the stamp would leave the fallback in force for up to
  // a minute after a preset was chosen and given up again.
  if (held && best_at_ && now - *best_at_ < kBestPingEvery) return false;
  best_at_ = now;
  return true;
}

bool PingTargets::FinishBestMeasurement(const std::vector<Candidate>& answers) {
  const Candidate* best = nullptr;
  for (const auto& c : answers) {
    // A latency of 0 or less means no answer.
    if (c.latency <= 0) continue;
    // Strictly lower, so of two answers at 12 ms the earlier one stays.
    if (!best || c.latency < best->latency) best = &c;
  }
  std::unique_lock lock(mu_);
  std::string next = best ? best->id : std::string(kFallbackPreset);
  bool changed = next != best_;
  best_ = next;
  return changed;
}

std::string PingTargets::ResolvedBestID() const {
  std::shared_lock lock(mu_);
  return best_;
}

bool PingSampler::Begin(const std::string& name) {
  std::lock_guard lock(mu_);
  int& n = busy_[name];
  if (n >= kPingsInFlight) return false;
  n++;
  return true;
}

void PingSampler::End(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = busy_.find(name);
  if (it == busy_.end()) return;
  // Erasing at zero keeps the map down to interfaces with pings in flight.
  if (--it->second <= 0) busy_.erase(it);
}

int PingSampler::InFlight(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = busy_.find(name);
  return it == busy_.end() ? 0 : it->second;
}

void PingSampler::Sample(const std::vector<PingJob>& jobs, const MeasureFunc& measure, int64_t pass_start_ms,
                         const RecordFunc& record) {
  struct Pass {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Interface, float>> results;
    bool expired = false;
  };
  // Shared ownership, because late tasks, the timer callback and the drain task can outlive this
  // call.
  auto pass = std::make_shared<Pass>();
  int due = 0;
  for (const auto& job : jobs) {
    if (!Begin(job.iface.Name)) continue;
    due++;
    go_([this, pass, job, measure] {
      float ms = measure(job.iface, job.ipv4_target, job.ipv6_target);
      // Frees the slot before the answer is queued, so whoever sees the answer knows that its task
      // is done with the sampler.
      End(job.iface.Name);
      std::lock_guard lock(pass->mu);
      pass->results.emplace_back(job.iface, ms);
      pass->cv.notify_all();
    });
  }
  if (due == 0) return;
  runtime::TimerId timer = clock_.Schedule(clock_.Now() + kPingPassWait, [pass] {
    std::lock_guard lock(pass->mu);
    pass->expired = true;
    pass->cv.notify_all();
  });
  for (;;) {
    std::unique_lock lock(pass->mu);
    pass->cv.wait(lock, [&] { return !pass->results.empty() || pass->expired; });
    // Empty means the time is up. Answers queued before that are still recorded here, one per
    // round.
    if (pass->results.empty()) break;
    auto [iface, ms] = std::move(pass->results.front());
    pass->results.pop_front();
    // record runs without the lock, so a slow one does not hold up tasks that want to queue their
    // answers.
    lock.unlock();
    record(iface, pass_start_ms, ms);
    if (--due == 0) break;
  }
  clock_.Cancel(timer);
  if (due == 0) return;
  // Takes over the count of answers still owed and uses only copies, not the sampler. It has no
  // time limit, so measure must return for every job or this task never ends.
  go_([pass, due, pass_start_ms, record]() mutable {
    while (due > 0) {
      std::unique_lock lock(pass->mu);
      pass->cv.wait(lock, [&] { return !pass->results.empty(); });
      auto [iface, ms] = std::move(pass->results.front());
      pass->results.pop_front();
      lock.unlock();
      record(iface, pass_start_ms, ms);
      due--;
    }
  });
}

}  // namespace velkor::coordinator::internet
