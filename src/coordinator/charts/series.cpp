/*
 * Chooses which routes a latency chart shows and builds the chart from their rings. Candidates are
 * matched to the legs in use; with no match, a ranking that favours the earlier choice decides, so
 * lines do not swap places over small differences. The chosen keys, in order, then give the
 * series, their labels and the headline statistics. Loss is judged across the chosen routes
 * together, so a moment counts as lost only when none of them answered. Spans of silence can be
 * marked on a finished chart afterwards.
 */
#include "coordinator/charts/series.h"

#include <algorithm>
#include <set>

namespace velkor::coordinator::charts {

namespace {

float AvgOf(const RouteChartCand& c) { return c.st.avg; }

// A leg with no interface or path key is looked up under the words "iface" and "path" instead.
std::string LegKey(const adapter::RelayLeg& leg, std::string_view network) {
  return SeriesKey(leg.Iface.empty() ? "iface" : leg.Iface, network, leg.PathKey.empty() ? "path" : leg.PathKey);
}

}  // namespace

// Returns the legs of conn without backups or, when it has none, those of the connection with the
// most. A connection with only backup legs forms no group, so it falls back too. With no group at
// all the result is empty.
std::vector<TaggedLeg> SessionLegs(const std::vector<TaggedLeg>& legs, const ConnID& conn) {
  std::map<ConnID, std::vector<TaggedLeg>> groups;
  for (const TaggedLeg& l : legs) {
    if (!l.leg.Backup) groups[l.conn].push_back(l);
  }
  if (auto it = groups.find(conn); it != groups.end()) return it->second;
  // Canonical lower-case UUID text sorts as the bytes do, and the map walks
  // them in that order, so the first of the largest groups wins a tie.
  const std::vector<TaggedLeg>* best = nullptr;
  for (const auto& [id, group] : groups) {
    if (best == nullptr || group.size() > best->size()) best = &group;
  }
  return best ? *best : std::vector<TaggedLeg>{};
}

std::vector<RouteChartCand> RankChartCands(const std::vector<RouteChartCand>& cands) {
  std::vector<RouteChartCand> out = cands;
  // Higher sc first, then the lower average; the key settles what is left, so the order does not
  // depend on the input.
  std::stable_sort(out.begin(), out.end(), [](const RouteChartCand& a, const RouteChartCand& b) {
    if (a.sc != b.sc) return a.sc > b.sc;
    if (AvgOf(a) != AvgOf(b)) return AvgOf(a) < AvgOf(b);
    return a.key < b.key;
  });
  return out;
}

// The result runs parallel to legs, with an empty string where no series fits. Legs that match by
// full key, under their own network or the other one, are served first; the rest then choose by
// interface from what is left. A key goes to one leg only.
std::vector<std::string> LiveLegSeriesKeys(const std::vector<RouteChartCand>& cands,
                                           const std::vector<adapter::RelayLeg>& legs) {
  if (legs.empty()) return {};
  std::vector<RouteChartCand> ranked = RankChartCands(cands);
  std::set<std::string, std::less<>> available, taken;
  for (const auto& c : ranked) available.insert(c.key);
  std::vector<std::string> out(legs.size());
  std::vector<size_t> waiting;
  for (size_t i = 0; i < legs.size(); i++) {
    std::string network = NormalizeChartNetwork(legs[i].Network);
    std::string one = LegKey(legs[i], network);
    std::string two = LegKey(legs[i], network == "tcp" ? "udp" : "tcp");
    if (available.count(one) && !taken.count(one)) {
      out[i] = one;
    } else if (available.count(two) && !taken.count(two)) {
      out[i] = two;
    } else {
      waiting.push_back(i);
      continue;
    }
    taken.insert(out[i]);
  }
  if (waiting.empty()) return out;
  // Key order instead of rank, so a fallback leg does not jump between series when scores change.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (size_t i : waiting) {
    std::string network = NormalizeChartNetwork(legs[i].Network);
    const RouteChartCand* any = nullptr;
    const RouteChartCand* same = nullptr;
    for (const auto& c : ranked) {
      if (c.se == nullptr || c.se->iface != legs[i].Iface || taken.count(c.key)) continue;
      // Keeps the first free series on the interface as a reserve while the search goes on for one
      // with the leg's own network.
      if (any == nullptr) any = &c;
      if (c.se->network == network) {
        same = &c;
        break;
      }
    }
    const RouteChartCand* win = same ? same : any;
    if (win == nullptr) continue;
    out[i] = win->key;
    taken.insert(win->key);
  }
  return out;
}

std::vector<std::string> LiveChartKeys(const std::vector<RouteChartCand>& cands,
                                       const std::vector<adapter::RelayLeg>& legs) {
  std::vector<std::string> out;
  for (auto& k : LiveLegSeriesKeys(cands, legs)) {
    // Dropping the blanks means that positions no longer line up with legs.
    if (!k.empty()) out.push_back(std::move(k));
  }
  return out;
}

// With live legs the result is exactly their series and n does not limit it; n counts only in the
// sticky fallback. Keys shown before keep their order and new ones follow: previous B, A with live
// A, C, B gives B, A, C.
std::vector<std::string> PickChartSeries(const std::vector<RouteChartCand>& cands,
                                         const std::vector<std::string>& previous, size_t n,
                                         const std::vector<adapter::RelayLeg>& legs) {
  std::vector<std::string> live = LiveChartKeys(cands, legs);
  if (live.empty()) return PickStickyChartSeries(cands, previous, n);
  std::set<std::string, std::less<>> live_set(live.begin(), live.end()), used;
  std::vector<std::string> out;
  for (const auto& k : previous) {
    if (live_set.count(k) && used.insert(k).second) out.push_back(k);
  }
  for (const auto& k : live) {
    if (used.insert(k).second) out.push_back(k);
  }
  return out;
}

std::vector<std::string> PickStickyChartSeries(const std::vector<RouteChartCand>& cands,
                                               const std::vector<std::string>& previous, size_t n) {
  std::vector<const RouteChartCand*> sorted;
  for (const auto& c : cands) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](const RouteChartCand* a, const RouteChartCand* b) {
    if (a->sc != b->sc) return a->sc > b->sc;
    if (AvgOf(*a) != AvgOf(*b)) return AvgOf(*a) < AvgOf(*b);
    std::string_view na = a->se ? std::string_view(a->se->network) : "";
    std::string_view nb = b->se ? std::string_view(b->se->network) : "";
    if (na == nb) return a->key < b->key;
    return na == "udp";
  });
  // Decides whether best may push out the route now shown. A lead of 5 in sc is enough. Otherwise
  // best must not lose more and must be faster by at least 5 ms and 1 %: 40 replaces 46, 43 does
  // not, and against 800 the gap has to be 8.
  auto clearly_better = [](const RouteChartCand& best, const RouteChartCand& cur) {
    if (cur.sc == -1) return best.sc >= 0;
    if (best.sc >= cur.sc + 5) return true;
    if (!(best.st.avg > 0) || best.st.loss > cur.st.loss) return false;
    if (!(cur.st.avg > 0)) return true;
    float gap = cur.st.avg - best.st.avg;
    return gap >= 5.0f && gap >= 0.01f * cur.st.avg;
  };
  std::set<std::string, std::less<>> chosen;
  std::vector<std::string> out;
  for (size_t pos = 0; pos < n; pos++) {
    const RouteChartCand* best = nullptr;
    for (const auto* c : sorted) {
      if (!chosen.count(c->key)) {
        best = c;
        break;
      }
    }
    if (best == nullptr) break;
    const RouteChartCand* pick = best;
    // The route that held this position stays unless clearly beaten. If it was already chosen for
    // an earlier position or is no longer a candidate, the best one left moves in.
    if (pos < previous.size() && previous[pos] != best->key && !chosen.count(previous[pos])) {
      for (const auto* c : sorted) {
        if (c->key == previous[pos]) {
          if (!clearly_better(*best, *c)) pick = c;
          break;
        }
      }
    }
    chosen.insert(pick->key);
    out.push_back(pick->key);
  }
  return out;
}

adapter::ProfileLatencyChart ProfileLatencyChart(const std::vector<RouteChartCand>& cands,
                                                 const std::vector<std::string>& keys, int range, int64_t end) {
  adapter::ProfileLatencyChart chart;
  chart.Step = RangeAt(range).latency_bucket;
  chart.End = end / chart.Step * chart.Step;
  SeriesByKey by_key;
  std::map<std::string, const RouteChartCand*, std::less<>> cand_by_key;
  for (const auto& c : cands) {
    // Candidates without a series are left out here, so the loop below can use c.se without a
    // check.
    if (c.se == nullptr) continue;
    by_key.emplace(c.key, c.se);
    cand_by_key.emplace(c.key, &c);
  }
  int32_t largest = 0;
  bool have_best = false;
  LatencyStats best;
  for (size_t i = 0; i < keys.size(); i++) {
    auto it = cand_by_key.find(keys[i]);
    if (it == cand_by_key.end()) continue;
    const RouteChartCand& c = *it->second;
    LatencyStats st = c.se->lat.Stats(range, end);
    adapter::ProfileLatencySeries s;
    s.Key = keys[i];
    // Numbered by position in keys, not by series added: if the second of three keys is unknown,
    // the labels are Route 1 and Route 3.
    s.Label = "Route " + std::to_string(i + 1) + " (" + c.se->iface + ")";
    s.Iface = c.se->iface;
    s.Network = c.se->network;
    s.PathKey = c.se->pathKey;
    s.Points = LatencyPoints(c.se->lat.RingAt(range), end);
    s.Stats = st.Record();
    s.Paths = c.paths;
    chart.Series.push_back(std::move(s));
    largest = std::max(largest, st.max);
    // Loss decides first, with 2 points of tolerance, then the average. Against 40 ms at 0 % loss,
    // 30 ms at 1 % wins and 30 ms at 5 % does not. Routes without an answer are not considered.
    if (st.avg > 0 && (!have_best || st.loss < best.loss - 2 || (st.loss <= best.loss + 2 && st.avg < best.avg))) {
      best = st;
      have_best = true;
    }
  }
  chart.Stats = have_best ? best.Record() : adapter::OverviewLatencyStats{};
  // Replaces the best route's own loss over the range with the recent loss of all chosen routes
  // together.
  chart.Stats.Loss = RecentMultipathLoss(keys, by_key, end).second;
  // 12 % of headroom before the step is picked: 44 becomes 49 and fits under 50, while 45 becomes
  // 50 and moves up to 100.
  chart.YMax = NiceLatencyCeiling(TruncI32(static_cast<float>(largest) * 1.12f));
  chart.Unstable = LossWarning(keys, by_key, end);
  return chart;
}

std::pair<size_t, float> RecentMultipathLoss(const std::vector<std::string>& keys, const SeriesByKey& series,
                                             int64_t end) {
  // 15,000 / 500 = 30 points from the end of the shortest range, whatever range the chart shows.
  const size_t keep = static_cast<size_t>(15'000 / kChartRanges[0].latency_bucket);
  std::vector<std::vector<int32_t>> lists;
  for (const auto& k : keys) {
    auto it = series.find(k);
    if (it == series.end() || it->second == nullptr) continue;
    std::vector<int32_t> points = LatencyPoints(it->second->lat.RingAt(0), end);
    lists.emplace_back(points.end() - static_cast<std::ptrdiff_t>(std::min(keep, points.size())), points.end());
  }
  // The count of series found lets LossWarning tell no data source from no loss.
  return {lists.size(), MultipathLoss(lists)};
}

float MultipathLoss(const std::vector<std::vector<int32_t>>& lists) {
  if (lists.empty()) return 0;
  uint32_t counted = 0, lost = 0;
  for (size_t pos = 0; pos < lists.front().size(); pos++) {
    bool any_data = false, any_answer = false;
    for (const auto& l : lists) {
      if (pos >= l.size()) continue;
      if (l[pos] >= 0) any_data = true;
      if (l[pos] > 0) any_answer = true;
    }
    if (!any_data) continue;
    counted++;
    if (!any_answer) lost++;
  }
  return counted > 0 ? static_cast<float>(lost) / static_cast<float>(counted) * 100.0f : 0;
}

std::shared_ptr<adapter::LossWarning> LossWarning(const std::vector<std::string>& keys, const SeriesByKey& series,
                                                  int64_t end) {
  auto [n, loss] = RecentMultipathLoss(keys, series, end);
  // At most 30 positions are counted, so a single lost one is already 3.3 % and raises the
  // warning.
  if (n == 0 || !(loss >= 1)) return nullptr;
  return std::make_shared<adapter::LossWarning>(adapter::LossWarning{loss});
}

// Turns answered points into losses where their bucket overlaps a span; gaps and losses stay as
// they are. Statistics and scale are not recomputed.
void MarkLostWhileSilent(adapter::ProfileLatencyChart& chart, const std::vector<LinkHistory::Span>& spans) {
  if (spans.empty() || chart.Step <= 0) return;
  auto mark = [&](std::vector<int32_t>& points) {
    const int64_t n = static_cast<int64_t>(points.size());
    for (int64_t i = 0; i < n; i++) {
      // The last point starts at chart.End, and earlier ones lie one step apart before it.
      const int64_t start = chart.End - (n - 1 - i) * chart.Step;
      int32_t& p = points[static_cast<size_t>(i)];
      if (p <= 0) continue;
      for (const auto& s : spans) {
        // Touching edges do not overlap. With End 10,000 and step 500, a span from 9,800 to 10,000
        // marks the point starting at 9,500 but not the one at 10,000.
        if (start + chart.Step > s.from && start < s.to) {
          p = 0;
          break;
        }
      }
    }
  };
  for (auto& s : chart.Series) mark(s.Points);
  if (chart.Actual) {
    // Actual is a shared pointer, so a copy is marked and swapped in; other holders keep their
    // points unchanged.
    auto actual = std::make_shared<adapter::ProfileLatencySeries>(*chart.Actual);
    mark(actual->Points);
    chart.Actual = std::move(actual);
  }
}

}  // namespace velkor::coordinator::charts
