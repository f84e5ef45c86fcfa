/*
 * Turns timestamped latency probes and traffic samples into chart data through fixed rings of time
 * buckets. A sample is added to the rings of all four ranges at once, and a read walks the one
 * ring its range picks, so its cost does not grow with the number of samples. Latency sets also
 * carry lastGood, lastValue and lastSampleAt between calls, which makes jitter depend on the order
 * of arrival. The points and ceiling functions turn bucket contents into the integers a chart
 * draws, with -1 for a gap.
 */
#include "coordinator/charts/rings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkor::coordinator::charts {

int RangeIndex(std::string_view name) {
  for (int i = 0; i < kRangeCount; i++) {
    if (kChartRanges[i].name == name) return i;
  }
  return -1;
}

const ChartRange& RangeAt(int index) { return kChartRanges[std::clamp(index, 0, kRangeCount - 1)]; }

int32_t TruncI32(float v) {
  if (std::isnan(v)) return 0;
  // As a float this literal is 2147483648, one past the largest int32_t, so a value that gets by
  // both limits fits the cast. Casting NaN or a value out of range would be undefined behaviour.
  if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int64_t TruncI64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// LatencyRing has no default constructor, so the list needs one entry per range, in the order of
// kChartRanges, because RingAt picks by that index.
OverviewLatency::OverviewLatency()
    : perRange_{LatencyRing(kChartRanges[0].latency_bucket), LatencyRing(kChartRanges[1].latency_bucket),
                LatencyRing(kChartRanges[2].latency_bucket), LatencyRing(kChartRanges[3].latency_bucket)} {}

const LatencyRing& OverviewLatency::RingAt(int range) const { return perRange_[std::clamp(range, 0, kRangeCount - 1)]; }

void OverviewLatency::Add(int64_t t, float value) {
  bool in_order = t >= lastSampleAt;
  // The step is taken before lastGood moves below; afterwards it would be the value minus itself.
  // A loss leaves lastGood alone, so 80, lost, 90 gives a step of 10.
  bool has_step = in_order && value > 0 && lastGood > 0;
  float step = has_step ? std::fabs(value - lastGood) : 0;
  if (in_order) {
    if (value > 0) lastGood = value;
    lastValue = value;
    lastSampleAt = t;
  }
  for (auto& ring : perRange_) {
    LatencyBucket& b = ring.Locate(t);
    // Written as a negation so that NaN counts as lost too and stays out of the sums.
    if (!(value > 0)) {
      b.lost++;
      continue;
    }
    // A cleared bucket has min 0, which no answered value could undercut, so the first answer sets
    // it. max can grow from 0 because answers are positive.
    if (b.ok == 0 || value < b.min) b.min = value;
    if (value > b.max) b.max = value;
    b.sum += value;
    b.ok++;
    if (has_step) {
      b.jitter += step;
      b.jitterN++;
    }
  }
}

// For jitter a batch is one sample: its average is compared with lastGood and adds a single step,
// however many probes were answered. After an average of 50, a batch averaging 70 adds 20. With
// answered 0 the sum, min and max are ignored.
void OverviewLatency::AddBatch(int64_t t, uint32_t answered, uint32_t lost, float sum, float min, float max) {
  float avg = answered > 0 ? sum / static_cast<float>(answered) : 0;
  bool in_order = t >= lastSampleAt;
  bool has_step = in_order && answered > 0 && lastGood > 0;
  float step = has_step ? std::fabs(avg - lastGood) : 0;
  if (in_order) {
    if (answered > 0) lastGood = avg;
    lastValue = avg;
    lastSampleAt = t;
  }
  for (auto& ring : perRange_) {
    LatencyBucket& b = ring.Locate(t);
    b.lost += lost;
    if (answered == 0) continue;
    if (b.ok == 0 || min < b.min) b.min = min;
    if (max > b.max) b.max = max;
    b.sum += sum;
    b.ok += answered;
    if (has_step) {
      b.jitter += step;
      b.jitterN++;
    }
  }
}

LatencyStats OverviewLatency::Stats(int range, int64_t t) const {
  LatencyStats st;
  float sum = 0, jitter = 0;
  uint64_t ok = 0, lost = 0, jitter_n = 0;
  bool seen_ok = false;
  RingAt(range).Each(t, [&](size_t, const LatencyBucket* b) {
    if (b == nullptr) return;
    if (b->ok > 0) {
      int32_t lo = TruncI32(b->min);
      // st.min starts at 0, so the first bucket with an answer must set it whatever its value.
      if (!seen_ok || lo < st.min) st.min = lo;
      int32_t hi = TruncI32(b->max);
      if (hi > st.max) st.max = hi;
      seen_ok = true;
    }
    sum += b->sum;
    ok += b->ok;
    lost += b->lost;
    jitter += b->jitter;
    jitter_n += b->jitterN;
  });
  st.avg = ok > 0 ? sum / static_cast<float>(ok) : 0;
  st.jitter = jitter_n > 0 ? jitter / static_cast<float>(jitter_n) : 0;
  st.loss = ok + lost > 0 ? static_cast<float>(lost) / static_cast<float>(lost + ok) * 100.0f : 0;
  st.samples = static_cast<uint32_t>(ok + lost);
  return st;
}

float OverviewLatency::RecentLoss(int64_t t) const {
  const LatencyRing& ring = perRange_[0];
  // At 500 ms a bucket, 15 s are 30 buckets, so from is 90 and positions 90 to 119 count, the last
  // being the bucket that holds t.
  size_t from = LatencyRing::len() - static_cast<size_t>(15'000 / ring.step);
  uint64_t ok = 0, lost = 0;
  ring.Each(t, [&](size_t i, const LatencyBucket* b) {
    if (b == nullptr || i < from) return;
    ok += b->ok;
    lost += b->lost;
  });
  return ok + lost > 0 ? static_cast<float>(lost) / static_cast<float>(ok + lost) * 100.0f : 0;
}

std::vector<int32_t> LatencyPoints(const LatencyRing& ring, int64_t t) {
  std::vector<int32_t> points(LatencyRing::len(), -1);
  ring.Each(t, [&](size_t i, const LatencyBucket* b) {
    if (b == nullptr) return;
    if (b->ok == 0) {
      points[i] = 0;
      return;
    }
    // The floor of 1 keeps a fast answer apart from a loss: 0.3 + 0.5 truncates to 0, which would
    // read as only losses.
    points[i] = std::max(TruncI32(b->sum / static_cast<float>(b->ok) + 0.5f), 1);
  });
  return points;
}

// Fills at most the first hold - 1 points of a gap, in place. With hold 3, 40 followed by three
// gaps becomes 40, 40, 40, -1. A gap at the start has no value before it and stays.
void HoldLatencyPoints(std::vector<int32_t>& points, int hold) {
  int32_t prev = -1;
  int run = 0;
  for (size_t i = 0; i < points.size(); i++) {
    if (points[i] >= 0) {
      prev = points[i];
      run = 0;
      continue;
    }
    int before = run;
    run++;
    if (run >= hold) continue;
    if (prev > 0) {
      points[i] = prev;
    } else if (prev == 0) {
      // The reach shrinks by the gaps already passed, so the points of one run look up to the same
      // position. Another 0 ends the search.
      for (size_t j = i + 1; j < points.size() && static_cast<int>(j - i) < hold - before; j++) {
        if (points[j] > 0) {
          points[i] = points[j];
          break;
        }
        if (points[j] == 0) break;
      }
    }
  }
}

OverviewTraffic::OverviewTraffic()
    : r1m_(kChartRanges[0].traffic_step),
      r5m_(kChartRanges[1].traffic_step),
      r15m_(kChartRanges[2].traffic_step),
      r60m_(kChartRanges[3].traffic_step) {}

namespace {
void AddTraffic(TrafficBucket& b, int64_t down, int64_t up) {
  b.down += down;
  b.up += up;
  b.peakDown = std::max(b.peakDown, down);
  b.peakUp = std::max(b.peakUp, up);
  b.n++;
}
}  // namespace

// Expects samples in time order: the live values and lastSampleAt take over each call's arguments
// without comparing times.
void OverviewTraffic::Add(int64_t t, int64_t down, int64_t up) {
  lastSampleAt = t;
  liveDown = down;
  liveUp = up;
  AddTraffic(r1m_.Locate(t), down, up);
  AddTraffic(r5m_.Locate(t), down, up);
  AddTraffic(r15m_.Locate(t), down, up);
  AddTraffic(r60m_.Locate(t), down, up);
}

adapter::OverviewTrafficChart TrafficChart(const std::map<std::string, OverviewTraffic>* table,
                                           const OverviewTraffic* sum, int range, int64_t end) {
  adapter::OverviewTrafficChart chart;
  range = std::clamp(range, 0, kRangeCount - 1);
  chart.Step = kChartRanges[range].traffic_step;
  chart.End = end / chart.Step * chart.Step;
  // With no source only Step and End are filled, and the vertical scale is not computed.
  if (table == nullptr && sum == nullptr) return chart;
  int64_t largest = 0;
  if (table != nullptr) {
    for (const auto& [name, set] : *table) {
      adapter::OverviewTrafficSeries s;
      s.Name = name;
      size_t n = OverviewTraffic::Len(range);
      s.Download.assign(n, -1);
      s.Upload.assign(n, -1);
      bool moved = false;
      set.Each(range, end, [&](size_t i, const TrafficBucket* b) {
        if (b == nullptr || b->n <= 0) return;
        s.Download[i] = b->down / b->n;
        s.Upload[i] = b->up / b->n;
        // An interface whose averages are all 0 gets no series.
        if (s.Download[i] > 0 || s.Upload[i] > 0) moved = true;
        largest = std::max({largest, s.Download[i], s.Upload[i]});
      });
      if (moved) chart.Series.push_back(std::move(s));
    }
  }
  std::stable_sort(chart.Series.begin(), chart.Series.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  chart.YMax = NiceByteCeiling(largest);
  if (sum != nullptr) {
    int64_t down = 0, up = 0, n = 0;
    sum->Each(range, end, [&](size_t, const TrafficBucket* b) {
      if (b == nullptr || b->n <= 0) return;
      down += b->down;
      up += b->up;
      // Averages are weighted by samples: 4,000 over two samples and 500 over one give 1,500, not
      // the 1,250 of the two bucket averages.
      n += b->n;
      chart.Stats.PeakDownload = std::max(chart.Stats.PeakDownload, b->peakDown);
      chart.Stats.PeakUpload = std::max(chart.Stats.PeakUpload, b->peakUp);
    });
    if (n > 0) {
      chart.Stats.AvgDownload = down / n;
      chart.Stats.AvgUpload = up / n;
    }
    if (end - sum->lastSampleAt <= 3'000) {
      chart.Stats.LiveDownload = sum->liveDown;
      chart.Stats.LiveUpload = sum->liveUp;
    }
  }
  return chart;
}

int64_t NiceByteCeiling(int64_t v) {
  if (v <= 0) return 1'048'576;
  // Leaves 15 % of headroom before rounding up: 50,000 becomes 57,500, or 56.2 units of 1,024, so
  // the step 100 gives 102,400. Above 500 units the result is the next unit: 800 gives 1,024.
  double x = static_cast<double>(v) * 1.15;
  double unit = 1;
  while (x / unit >= 1024) unit *= 1024;
  double y = x / unit;
  for (double m : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0}) {
    if (m >= y) return TruncI64(unit * m);
  }
  return TruncI64(unit * 1024);
}

int32_t NiceLatencyCeiling(int32_t v) {
  for (int32_t c : {50, 100, 150, 200, 300, 500, 750, 1'000, 1'500, 2'000}) {
    // Strictly greater, so a value equal to a step moves on to the next: 50 gives 100, and 2,000
    // gives 3,000 below.
    if (c > v) return c;
  }
  return (v + 1'000) / 1'000 * 1'000;
}

}  // namespace velkor::coordinator::charts
