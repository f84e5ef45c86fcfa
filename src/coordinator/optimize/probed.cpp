#include "coordinator/optimize/probed.h"

#include <algorithm>

#include "data/records.h"

namespace velkor::coordinator {

float rankOfSamples(const std::vector<int32_t>& samples, int fallback) {
  if (samples.empty()) return static_cast<float>(fallback);
  std::vector<int32_t> s = samples;
  std::sort(s.begin(), s.end());
  size_t n = s.size();
  double p = kRankQuantile * static_cast<double>(n - 1);
  size_t i = static_cast<size_t>(p);
  size_t j = std::min(i + 1, n - 1);
  return static_cast<float>(s[i] + (p - static_cast<double>(i)) * (s[j] - s[i]));
}

float rankLatency(const data::NodeRoute* path) {
  if (path == nullptr) return 0;
  return path->rank_latency() > 0 ? path->rank_latency() : path->avg_latency();
}

}  // namespace velkor::coordinator
