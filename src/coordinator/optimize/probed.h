// Probed-route helpers: the latency by which paths are ranked.
#pragma once

#include <cstdint>
#include <vector>

#include "data/fwd.h"

namespace velkor::coordinator {

// Samples are ranked at this quantile (0: the smallest).
inline constexpr double kRankQuantile = 0.0;

// The ranking quantile of the samples; the fallback without samples.
float rankOfSamples(const std::vector<int32_t>& samples, int fallback);
// rank_latency when above 0, else avg_latency; 0 for none.
float rankLatency(const data::NodeRoute* path);

}  // namespace velkor::coordinator
