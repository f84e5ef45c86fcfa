// Connection traces: each probe result of a connection's chart slots and
// each slot event on a 10 ms grid, cut into bounded messages every 10
// minutes and at the connection's end. Everything here but FlushTraces runs
// under the route chart store's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/charts/store.h"

namespace data {
class StatsConnectionTrace;
}  // namespace data

namespace velkor::coordinator::statistics {

class StatsCollector;

inline constexpr size_t kTraceSampleBytes = 262144;
inline constexpr int64_t kTraceSpanMs = 600000;

// The kind and ASN of an adapter, for a trace's routes.
struct TraceRouteInfo {
  int kind = 0;
  uint32_t asn = 0;
};
using TraceRouteFunc = std::function<TraceRouteInfo(std::string_view iface)>;
using TraceSessionFunc = std::function<std::string(const std::string& profileID)>;

// latency 0 or less: no answer.
void AddTraceSample(charts::ConnTrace& t, int64_t at, uint32_t slot, float latency);
::data::StatsConnectionTrace CutTraceLocked(charts::ConnSlots& cs, const std::string& sessionID, int64_t now,
                                            const TraceRouteFunc& route, const std::string& connUUID);
std::vector<::data::StatsConnectionTrace> TakeTracesLocked(charts::RouteChartStore& store, int64_t now, bool force,
                                                           const TraceSessionFunc& session,
                                                           const TraceRouteFunc& route);
// Cuts the due traces and hands those with a rateable session to the
// collector's store; with statistics off they are cut and dropped.
void FlushTraces(charts::RouteChartStore& store, StatsCollector* collector, int64_t now, bool force,
                 const TraceRouteFunc& route);

}  // namespace velkor::coordinator::statistics
