/*
 * Follows latency levels one value at a time in Band and judges stored series by medians in Stats
 * and Judgement. Small moves pull a band's base along, while two excursions running on one side
 * replace it. Bands holds one such state per key behind a mutex. Stats bounds its samples on
 * insertion, then hands them to judgeValues, which compares the latest few with the older rest.
 */
#include "coordinator/latency/band.h"

#include <algorithm>
#include <cmath>

namespace velkor::coordinator::latency {

float Band::Width() const { return std::max(std::max(0.2f * base, 15.0f), 3.0f * jitter); }

std::pair<bool, float> Band::Observe(float x) {
  if (base <= 0) {
    base = x;
    return {false, x};
  }
  // The width is taken before jitter learns from x, so a value can't widen the band it is judged
  // against.
  float width = Width();
  float d = x - base;
  float ad = std::fabs(d);
  if (ad <= width) {
    out = 0;
    base += 0.125f * d;
    jitter += 0.25f * (ad - jitter);
    return {false, base};
  }
  // An excursion learns jitter at half the in-band rate.
  jitter += 0.125f * (ad - jitter);
  int s = d < 0 ? -1 : 1;
  // Changing sides restarts the count, and the increment below makes this value the first of its
  // new run.
  if (s != sign) {
    out = 0;
    sign = s;
  }
  out++;
  if (out >= 2) {
    base = x;
    out = 0;
    return {true, x};
  }
  return {false, base};
}

std::pair<bool, float> Bands::Observe(std::string_view key, float x) {
  std::lock_guard lock(mu_);
  auto it = bands_.find(key);
  // The string is built only for a new key; the lookup works on the view.
  if (it == bands_.end()) it = bands_.emplace(std::string(key), Band{}).first;
  return it->second.Observe(x);
}

bool Bands::Has(std::string_view key) {
  std::lock_guard lock(mu_);
  return bands_.find(key) != bands_.end();
}

void Bands::Reset(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = bands_.find(key);
  if (it != bands_.end()) bands_.erase(it);
}

void Stats::Add(MonoTime t, float v) {
  // Written as a negation so that NaN is refused too.
  if (!(v > 0)) return;
  samples_.push_back(Sample{t, v});
  // The scan stops at the first sample young enough, so it relies on samples being added in time
  // order.
  size_t old = 0;
  while (old < samples_.size() && t - samples_[old].at > kStatsMaxAge) old++;
  size_t over = samples_.size() > kStatsMaxSamples ? samples_.size() - kStatsMaxSamples : 0;
  // Both counts start at the oldest sample and overlap, so the larger one satisfies both limits.
  size_t drop = std::max(old, over);
  if (drop > 0) samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::pair<Judgement, bool> Stats::Judge() const {
  std::vector<float> values;
  values.reserve(samples_.size());
  for (const auto& s : samples_) values.push_back(s.ms);
  return judgeValues(values, 3);
}

float median(std::vector<float> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5f;
}

std::pair<Judgement, bool> judgeValues(const std::vector<float>& values, int recent) {
  // At least 10 older values must remain, so 3 recent ones need 13 in total.
  if (recent < 1 || values.size() < static_cast<size_t>(recent) + 10) return {Judgement{}, false};
  size_t split = values.size() - static_cast<size_t>(recent);
  std::vector<float> older(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(split));
  std::vector<float> latest(values.begin() + static_cast<std::ptrdiff_t>(split), values.end());
  Judgement j;
  j.Baseline = median(older);
  j.Current = median(latest);
  std::vector<float> dev;
  dev.reserve(older.size());
  for (float v : older) dev.push_back(std::fabs(v - j.Baseline));
  // 1.4826 scales a median absolute deviation to a standard deviation for normally distributed
  // values.
  j.Spread = 1.4826f * median(std::move(dev));
  std::vector<float> steps;
  // Steps between neighbours need the original order, which median leaves intact by sorting its
  // own copy.
  for (size_t i = 1; i < older.size(); i++) steps.push_back(std::fabs(older[i] - older[i - 1]));
  j.Jitter = median(std::move(steps));
  return {j, true};
}

std::pair<Judgement, bool> JudgeSeries(const std::vector<float>& values, int recent) {
  std::vector<float> kept;
  kept.reserve(values.size());
  for (float v : values)
    if (v > 0) kept.push_back(v);
  return judgeValues(kept, recent);
}

float Judgement::Rise() const {
  if (Baseline > 0 && Current > Baseline) return Current - Baseline;
  return 0;
}

Judgement Judgement::Less(float amount) const {
  Judgement j = *this;
  // The reduction stops at Baseline: 22 less 5 over a baseline of 20 gives 20.
  if (amount > 0) j.Current = std::max(Baseline, Current - amount);
  return j;
}

bool Judgement::Spike(float min_rise, float factor) const {
  if (!(Baseline > 0) || !(Current > 0)) return false;
  // The rise must clear the noise as well as min_rise, and the ratio to Baseline is a separate
  // condition.
  float need = std::max(std::max(4.0f * Spread, min_rise), 3.0f * Jitter);
  return Current - Baseline >= need && Current >= factor * Baseline;
}

float Judgement::JitterLimit(float floor) const { return std::max(3.0f * Jitter + 10.0f, floor); }

}  // namespace velkor::coordinator::latency
