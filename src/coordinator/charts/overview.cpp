/*
 * Collects latency and traffic samples per interface and turns them into the chart payload of an
 * open page. Samples come in through AddLatency and AddTraffic, SetActive and Due settle which
 * ranges are wanted, and Snapshot drops idle series, fixes where each chart ends and has the
 * Locked helpers build the parts. Those helpers take no lock and count on Snapshot holding it.
 * Times are milliseconds passed in by the caller; no clock is read here.
 */
#include "coordinator/charts/overview.h"

#include <algorithm>
#include <set>

namespace velkor::coordinator::charts {

namespace {
constexpr int64_t kSeriesAge = 3'600'000;
// From this age of the newest sample on, a chart ends at the current time instead of at the
// sample.
constexpr int64_t kLatencyStale = 2'000;
constexpr int64_t kTrafficStale = 3'000;
constexpr int32_t kLatencyYMax = 500;
}  // namespace

void OverviewStats::AddLatency(std::string_view key, int64_t t, float value) {
  std::lock_guard lock(mu_);
  auto it = latency_.find(key);
  // A string is built only for a new key; the lookup itself works on the view.
  if (it == latency_.end()) it = latency_.try_emplace(std::string(key)).first;
  it->second.Add(t, value);
  // Takes the maximum, so a sample that arrives late cannot pull the end of the chart back.
  latencyAt_ = std::max(latencyAt_, t);
}

// The time of the last sample is kept, so the chart end does not jump because of a reset.
void OverviewStats::ResetLatency() {
  std::lock_guard lock(mu_);
  latency_.clear();
}

// The list is one complete reading. Its sums replace the live speeds, and an empty list sets them
// to 0 while still counting as fresh.
void OverviewStats::AddTraffic(const std::vector<adapter::InterfaceNetworkTraffic>& list, int64_t t) {
  std::lock_guard lock(mu_);
  int64_t down = 0, up = 0;
  for (const auto& r : list) {
    traffic_[r.Name].Add(t, r.DownloadSpeed, r.UploadSpeed);
    down += r.DownloadSpeed;
    up += r.UploadSpeed;
  }
  total_.Add(t, down, up);
  download_ = down;
  upload_ = up;
  trafficAt_ = t;
}

// Each watcher holds one range, so a second call replaces the first. An unknown key doubles as the
// way to sign off.
int OverviewStats::SetActive(std::string_view watcher, std::string_view range_key) {
  std::lock_guard lock(mu_);
  int index = RangeIndex(range_key);
  if (index < 0) {
    if (auto it = watchers_.find(watcher); it != watchers_.end()) watchers_.erase(it);
    return -1;
  }
  watchers_.insert_or_assign(std::string(watcher), index);
  return index;
}

std::vector<int> OverviewStats::Due() {
  std::lock_guard lock(mu_);
  ticks_++;
  std::set<int> seen;
  std::vector<int> out;
  for (const auto& [w, index] : watchers_) {
    // Index 0 is due on every call, the others on even ticks only. The counter may wrap, as its
    // parity carries on unbroken.
    if (index != 0 && ticks_ % 2 != 0) continue;
    if (seen.insert(index).second) out.push_back(index);
  }
  return out;
}

void OverviewStats::WithLatency(std::string_view key, const std::function<void(const OverviewLatency*)>& fn) {
  std::lock_guard lock(mu_);
  auto it = latency_.find(key);
  // The pointer is good only inside fn: once the mutex is free, a snapshot or a reset may erase
  // the set.
  fn(it == latency_.end() ? nullptr : &it->second);
}

void OverviewStats::WithTraffic(std::string_view iface, const std::function<void(const OverviewTraffic*)>& fn) {
  std::lock_guard lock(mu_);
  auto it = traffic_.find(std::string(iface));
  fn(it == traffic_.end() ? nullptr : &it->second);
}

adapter::OverviewChart OverviewStats::Snapshot(int range, int64_t now, const ScoreFunc& score) {
  std::lock_guard lock(mu_);
  range = std::clamp(range, 0, kRangeCount - 1);
  // Strictly older than an hour; a series exactly that old stays.
  std::erase_if(latency_, [&](const auto& kv) { return now - kv.second.lastSampleAt > kSeriesAge; });
  std::erase_if(traffic_, [&](const auto& kv) { return now - kv.second.lastSampleAt > kSeriesAge; });
  int64_t latency_end = now - latencyAt_ >= kLatencyStale ? now : latencyAt_;
  int64_t traffic_end = now - trafficAt_ >= kTrafficStale ? now : trafficAt_;

  adapter::OverviewChart chart;
  chart.Range = std::string(kChartRanges[range].name);
  chart.Latency = LatencyChartLocked(range, latency_end);
  int64_t step = chart.Latency.Step;
  // Example: with steps of 500 and an end 500 ms before now, (-500 + 1'000 + 2'999) / 500 gives 6.
  int64_t pending = (chart.Latency.End + 2 * step - now + 2'999) / step;
  chart.Latency.Pending = pending < 1 ? 0 : static_cast<int32_t>(pending);
  chart.Quality = QualityLocked(latency_end, now, score);
  chart.Traffic = TrafficChart(&traffic_, &total_, range, traffic_end);
  return chart;
}

adapter::OverviewQuality OverviewStats::QualityLocked(int64_t latency_end, int64_t now, const ScoreFunc& score) {
  adapter::OverviewQuality q;
  int32_t best_score = -1;
  float best_avg = 0;
  bool any_samples = false;
  for (const auto& [key, set] : latency_) {
    // Quality is judged on the shortest range, whichever range the page shows.
    LatencyStats st = set.Stats(0, latency_end);
    if (st.samples == 0) continue;
    any_samples = true;
    // An average of 0 means that nothing was answered. Such a series proves there were samples but
    // cannot become the best.
    if (st.avg == 0) continue;
    int32_t sc = score ? score(TruncI32(st.avg), st.min, st.max, st.jitter, st.loss) : 0;
    // The start value of -1 lets a score of 0 still win. Without a score function all series tie
    // at 0 and the lowest average decides.
    if (sc > best_score || (sc == best_score && st.avg < best_avg)) {
      best_score = sc;
      best_avg = st.avg;
      q.Best = key;
      q.Latency = TruncI32(set.lastGood);
      q.Jitter = st.jitter;
      q.Loss = st.loss;
      q.Score = sc;
    }
  }
  // Nothing answered: total loss if there were samples, and no loss claimed if there were none.
  if (q.Best.empty()) {
    q.Score = 0;
    if (any_samples) q.Loss = 100;
  }
  if (now - trafficAt_ <= kTrafficStale) {
    q.Download = download_;
    q.Upload = upload_;
  }
  return q;
}

adapter::OverviewLatencyChart OverviewStats::LatencyChartLocked(int range, int64_t end) {
  adapter::OverviewLatencyChart chart;
  chart.Step = kChartRanges[range].latency_bucket;
  chart.End = end / chart.Step * chart.Step;
  chart.YMax = kLatencyYMax;
  bool have_best = false;
  float best_avg = 0;
  for (const auto& [key, set] : latency_) {
    LatencyStats st = set.Stats(range, end);
    if (st.samples == 0) continue;
    adapter::OverviewLatencySeries s;
    s.Name = key;
    s.Points = LatencyPoints(set.RingAt(range), end);
    int32_t top = st.max;
    for (int32_t p : s.Points) top = std::max(top, p);
    if (top > kLatencyYMax) {
      // A peak of 600 gives 672 with headroom and is lifted to 1'000; a peak of 1'000 gives 1'120
      // and ends at 1'500. Including the current YMax keeps a later, lower series from shrinking
      // the scale.
      chart.YMax = std::max({chart.YMax, 1'000, NiceLatencyCeiling(TruncI32(static_cast<float>(top) * 1.12f))});
    }
    s.Stats = st.Record();
    // The chart's own figures are those of the series with the lowest average above 0, so one that
    // lost everything never supplies them.
    if (st.avg > 0 && (!have_best || st.avg < best_avg)) {
      have_best = true;
      best_avg = st.avg;
      chart.Stats = s.Stats;
    }
    chart.Series.push_back(std::move(s));
  }
  std::stable_sort(chart.Series.begin(), chart.Series.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return chart;
}

}  // namespace velkor::coordinator::charts
