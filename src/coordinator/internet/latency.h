// The "latency" event's figures of one interface, from its ping tracker:
// loss over every sample it still knows, average, extremes and jitter over
// its answers (raw ones, then the closed slots' averages), the score, and
// the raw samples as chart points 500 ms apart ending now.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "adapter/charts.h"

namespace velkor::coordinator::internet {

inline constexpr int64_t kPingPointSpacingMs = 500;

// total and failed count every sample; values are the answers in order.
adapter::InterfaceLatency InterfaceLatencyOf(std::string_view label, int total, int failed,
                                             const std::vector<float>& values, const std::vector<float>& raw,
                                             int64_t now_ms);
std::vector<adapter::InternetPingPoint> PingPointsFromRaw(const std::vector<float>& raw, int64_t now_ms);

}  // namespace velkor::coordinator::internet
