/*
 * Turns a tracker's counts, answers and raw samples into one interface's figures.
 * InterfaceLatencyOf takes the loss from the counts and the rest from the answers, then lets
 * PingPointsFromRaw date the raw samples. Neither reads a clock or keeps state; the caller's
 * now_ms sets the times.
 */
#include "coordinator/internet/latency.h"

#include <algorithm>
#include <cmath>

#include "coordinator/optimize/probing.h"

namespace velkor::coordinator::internet {

std::vector<adapter::InternetPingPoint> PingPointsFromRaw(const std::vector<float>& raw, int64_t now_ms) {
  std::vector<adapter::InternetPingPoint> out;
  out.reserve(raw.size());
  int64_t n = static_cast<int64_t>(raw.size());
  for (int64_t i = 0; i < n; i++) {
    float v = raw[static_cast<size_t>(i)];
    adapter::InternetPingPoint p;
    // Counts back from the newest sample: three samples at 100000 get 99000, 99500 and 100000.
    p.T = now_ms - (n - 1 - i) * kPingPointSpacingMs;
    // An answer of 0.4 ms is stored as 0, so only OK tells it from a failure.
    p.Latency = v > 0 ? static_cast<uint32_t>(v) : 0;
    p.OK = v > 0;
    out.push_back(p);
  }
  return out;
}

adapter::InterfaceLatency InterfaceLatencyOf(std::string_view label, int total, int failed,
                                             const std::vector<float>& values, const std::vector<float>& raw,
                                             int64_t now_ms) {
  adapter::InterfaceLatency l;
  l.TargetIP = std::string(label);
  // Keeps the loss below from dividing by zero; raw is then ignored too.
  if (total <= 0) return l;
  l.TotalPings = total;
  l.FailedPings = failed;
  l.PacketLoss = static_cast<float>(failed) / static_cast<float>(total) * 100;
  if (!values.empty()) {
    float sum = 0, lo = values[0], hi = values[0], diffs = 0;
    for (size_t i = 0; i < values.size(); i++) {
      sum += values[i];
      lo = std::min(lo, values[i]);
      hi = std::max(hi, values[i]);
      if (i > 0) diffs += std::fabs(values[i] - values[i - 1]);
    }
    l.AvgLatency = sum / static_cast<float>(values.size());
    l.MinLatency = static_cast<int32_t>(lo);
    l.MaxLatency = static_cast<int32_t>(hi);
    l.Jitter = values.size() < 2 ? 0 : diffs / static_cast<float>(values.size() - 1);
    // The average goes in truncated, 20.57 as 20.
    l.Score = scoreFromMetrics(static_cast<int32_t>(l.AvgLatency), l.MinLatency, l.MaxLatency, l.Jitter,
                               l.PacketLoss);
  } else {
    l.Score = scoreFromMetrics(0, 0, 0, 0, l.PacketLoss);
  }
  l.Pings = PingPointsFromRaw(raw, now_ms);
  return l;
}

}  // namespace velkor::coordinator::internet
