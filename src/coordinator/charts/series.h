// Which latency lines a profile chart shows, in which order, and the latency
// chart built from them. A chart follows the live legs of the shown
// connection when it has any, otherwise a sticky ranking that keeps a line
// in place until a clearly better candidate appears. Runs under the route
// chart store's mutex, held by the caller.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/charts/store.h"

namespace velkor::coordinator::charts {

using SeriesByKey = std::map<std::string, const RouteChartSeries*, std::less<>>;

std::vector<std::string> PickChartSeries(const std::vector<RouteChartCand>& cands,
                                         const std::vector<std::string>& previous, size_t n,
                                         const std::vector<adapter::RelayLeg>& legs);
std::vector<std::string> LiveChartKeys(const std::vector<RouteChartCand>& cands,
                                       const std::vector<adapter::RelayLeg>& legs);
std::vector<std::string> PickStickyChartSeries(const std::vector<RouteChartCand>& cands,
                                               const std::vector<std::string>& previous, size_t n);

// Pending, Transport, Quality and Actual stay empty: the profile chart fills them.
adapter::ProfileLatencyChart ProfileLatencyChart(const std::vector<RouteChartCand>& cands,
                                                 const std::vector<std::string>& keys, int range, int64_t end);

// In every bucket that meets a span, an answered point of every line (the
// actual ping's too) reads as lost: the session the chart follows answered
// nothing then, whatever probed its paths.
void MarkLostWhileSilent(adapter::ProfileLatencyChart& chart, const std::vector<LinkHistory::Span>& spans);

// The share of the last 15 s in which every charted route lost its probes.
std::pair<size_t, float> RecentMultipathLoss(const std::vector<std::string>& keys, const SeriesByKey& series,
                                             int64_t end);
float MultipathLoss(const std::vector<std::vector<int32_t>>& lists);
std::shared_ptr<adapter::LossWarning> LossWarning(const std::vector<std::string>& keys, const SeriesByKey& series,
                                                  int64_t end);

}  // namespace velkor::coordinator::charts
