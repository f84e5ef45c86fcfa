/*
 * Judges whether lag comes from the user's own connection. Internet ping series and a route's
 * probe histories are both boiled down to the same snapshot of average, jitter, loss and score, so
 * the two can be compared. refreshLagContext copies the recent probes under the activity's lock,
 * picks the best path, asks the ping hooks with the lock released and then stores the verdict in
 * UserSideLag.
 */
#include "coordinator/observer/lagcontext.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "coordinator/optimize/probing.h"

namespace velkor::coordinator::observer {

namespace {

// Average, jitter, loss against out.Samples and the score of the answered
// samples (at least one).
void fillFromAnswered(GlobalLatencySnapshot& out, const std::vector<float>& ok) {
  // For answers 20, 30, 25 out of 4 samples the average is 25, the jitter (10 + 5) / 2 = 7.5 and
  // the loss 25. out.Samples must be set before and be at least ok.size(), as the subtraction
  // below is unsigned.
  double sum = 0;
  float lo = ok[0], hi = ok[0];
  for (float v : ok) {
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  double jit = 0;
  for (size_t i = 1; i < ok.size(); i++) jit += std::fabs(ok[i] - ok[i - 1]);
  out.AvgLatency = static_cast<float>(sum / ok.size());
  out.Jitter = ok.size() > 1 ? static_cast<float>(jit / (ok.size() - 1)) : 0;
  out.PacketLoss = static_cast<float>(static_cast<double>(out.Samples - ok.size()) / out.Samples * 100.0);
  out.Score = scoreFromMetrics(static_cast<int32_t>(out.AvgLatency), static_cast<int32_t>(lo),
                               static_cast<int32_t>(hi), out.Jitter, out.PacketLoss);
}

bool Poor(const GlobalLatencySnapshot& s) {
  // A score of 0 means none was computed and does not count as poor; loss or jitter can still
  // decide.
  return s.PacketLoss >= 6 || s.Jitter >= 40 || (s.Score >= 1 && s.Score <= 44);
}

}  // namespace

GlobalLatencySnapshot snapshotFromProbeHistory(const std::vector<ProbeHistorySample>& history) {
  GlobalLatencySnapshot out;
  if (history.empty()) return out;
  out.Samples = static_cast<int>(history.size());
  std::vector<float> ok;
  for (const auto& s : history) {
    if (s.Latency > 0) ok.push_back(s.Latency);
  }
  if (ok.empty()) {
    // With no answer the averages and the score stay 0, so only the loss tells this from an empty
    // history.
    out.PacketLoss = 100;
    return out;
  }
  fillFromAnswered(out, ok);
  return out;
}

GlobalLatencySnapshot internetSnapshot(const std::vector<std::vector<float>>& series) {
  GlobalLatencySnapshot out;
  std::vector<float> ok;
  for (const auto& w : series) {
    // Only the newest 20 pings of each series count: 25 values start at index 5.
    size_t from = w.size() > 20 ? w.size() - 20 : 0;
    for (size_t i = from; i < w.size(); i++) {
      out.Samples++;
      if (w[i] > 0) ok.push_back(w[i]);
    }
  }
  if (ok.empty()) {
    out.PacketLoss = out.Samples > 0 ? 100 : 0;
    return out;
  }
  fillFromAnswered(out, ok);
  return out;
}

std::vector<ProbeHistorySample> worstSeriesForPath(
    const std::map<std::string, std::deque<ProbeHistorySample>>& history, std::string_view path_key) {
  if (path_key.empty()) return {};
  const std::deque<ProbeHistorySample>* worst = nullptr;
  int32_t worst_low = 0;
  for (const auto& [k, series] : history) {
    // The size check keeps the index from wrapping below zero and demands something before the
    // bar: "eth0|p1" matches "p1", "|p1" does not.
    bool match = k == path_key || (k.size() > path_key.size() + 1 && k[k.size() - path_key.size() - 1] == '|' &&
                                   std::string_view(k).substr(k.size() - path_key.size()) == path_key);
    if (!match || series.empty()) continue;
    int32_t low = 0;
    for (const auto& s : series) {
      if (s.Score > 0 && (low == 0 || s.Score < low)) low = s.Score;
    }
    // The first match is taken even without a positive score, and any later series that has one
    // replaces it. Equal lows keep the earlier key.
    if (!worst || (low > 0 && (worst_low == 0 || low < worst_low))) {
      worst = &series;
      worst_low = low;
    }
  }
  return worst ? std::vector<ProbeHistorySample>(worst->begin(), worst->end()) : std::vector<ProbeHistorySample>{};
}

void LagContext::refreshLagContext(const std::string& key) {
  auto a = routes_.Activity(key);
  if (!a) return;
  std::vector<std::vector<ProbeHistorySample>> series;
  {
    std::shared_lock lock(a->Mutex);
    for (const auto& [k, h] : a->PathProbeHistory) {
      size_t from = h.size() > kLagContextSamples ? h.size() - kLagContextSamples : 0;
      series.emplace_back(h.begin() + static_cast<std::ptrdiff_t>(from), h.end());
    }
  }
  const std::vector<ProbeHistorySample>* chosen = nullptr;
  GlobalLatencySnapshot best;
  for (const auto& s : series) {
    if (s.empty()) continue;
    auto snap = snapshotFromProbeHistory(s);
    // Loss outranks latency: 5% at 80 ms beats 10% at 30 ms. Taking the best path means one bad
    // path alone does not blame the user's side.
    if (!chosen || snap.PacketLoss < best.PacketLoss ||
        (snap.PacketLoss == best.PacketLoss && snap.AvgLatency < best.AvgLatency)) {
      chosen = &s;
      best = snap;
    }
  }
  // Empty series were skipped above, so the chosen one has a last sample, whose interface selects
  // the pings. With nothing chosen the flag is cleared.
  bool user_side = chosen != nullptr && userSideLagLikely(best.Score, best.Samples, chosen->back().Iface,
                                                          best.AvgLatency, best.Jitter, best.PacketLoss);
  std::unique_lock lock(a->Mutex);
  a->UserSideLag = user_side;
}

GlobalLatencySnapshot LagContext::GlobalSnapshot() {
  return internetSnapshot(hooks_.all_pings ? hooks_.all_pings() : std::vector<std::vector<float>>{});
}

bool LagContext::userSideLagLikely(int32_t score, int samples, std::string_view iface, float avg, float jitter,
                                   float loss) {
  std::vector<float> own = hooks_.iface_pings ? hooks_.iface_pings(iface) : std::vector<float>{};
  GlobalLatencySnapshot net = own.empty() ? GlobalSnapshot() : internetSnapshot({own});
  // Too few samples on either side give no verdict, which counts as not the user's side.
  if (net.Samples < 5 || samples < 3) return false;
  GlobalLatencySnapshot path{avg, jitter, loss, score, samples};
  if (!Poor(net) || !Poor(path)) return false;
  if (net.AvgLatency > 0 && avg > 0) {
    // Similar latency points to a shared cause: 60 ms against 50 ms is 1.2 and passes, 200 ms
    // against 50 ms is 4, so the route itself adds the delay.
    float ratio = avg / net.AvgLatency;
    if (ratio >= 0.75f && ratio <= 1.35f) return true;
  }
  return net.PacketLoss >= 6 && loss >= 6;
}

}  // namespace velkor::coordinator::observer
