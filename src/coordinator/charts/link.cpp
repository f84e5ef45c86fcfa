// Link quality reports of relay connections: the latest report per
// connection, the link score, and per connection two latency ring sets (the
// score over time and the measured ping) plus the last five seconds of ping
// batches.
#include <algorithm>
#include <cmath>

#include "coordinator/charts/store.h"
#include "data/records.h"

namespace velkor::coordinator::charts {

namespace {

// NaN clamps to the lower bound: a broken figure is left out instead of
// turning the whole score into NaN.
float Clamp(float x, float lo, float hi) {
  if (std::isnan(x)) return lo;
  return std::min(std::max(x, lo), hi);
}

// Rounds halves up: 30.4 gives 30 and 30.5 gives 31.
int32_t Round(float v) { return TruncI32(v + 0.5f); }

}  // namespace

// Starts at 100 and takes off capped penalties, so no single bad figure decides the score. For
// example RTT 140 costs 10, jitter 15 costs 5 and resends of 2 cost 8; a primary leg with queue
// 120 and one burst costs 13, and having only one good leg costs 5, which leaves 59.
int LinkScore(const adapter::LinkQuality& q) {
  float score = 100.0f - Clamp((static_cast<float>(q.RTT) - 40.0f) / 200.0f * 20.0f, 0, 20) -
                Clamp(static_cast<float>(q.Jitter) / 60.0f * 20.0f, 0, 20) - Clamp(4.0f * q.Resends, 0, 40);
  const adapter::LegQuality* primary = nullptr;
  int considered = 0, good = 0;
  for (const auto& leg : q.Legs) {
    // Backup legs, and legs with fewer than 20 received, count neither as good legs nor as the
    // primary.
    if (leg.Backup || leg.Received < 20) continue;
    considered++;
    if (leg.Loss < 5) good++;
    // The primary is the leg with the highest First; on a tie the earlier one in the list stays.
    if (primary == nullptr || leg.First > primary->First) primary = &leg;
  }
  if (primary != nullptr) {
    score -= Clamp((static_cast<float>(primary->Queue) - 20.0f) / 200.0f * 20.0f, 0, 20) +
             Clamp(3.0f * static_cast<float>(primary->Bursts), 0, 10);
  }
  // Judges redundancy: no leg below 5 loss costs 20, exactly one costs 5, two or more cost
  // nothing. With no leg considered there is no penalty, so a link with a single leg reaches 95 at
  // best.
  if (considered > 0) {
    if (good == 0) {
      score -= 20;
    } else if (good == 1) {
      score -= 5;
    }
  }
  return TruncI32(Clamp(score, 0, 100) + 0.5f);
}

// Needs evidence of silence: pings lost with none answered, or no legs left at all. A link that
// has legs but has neither an answer nor a loss to report yet does not count as silent.
bool LinkAnswersNothing(const adapter::LinkQuality& q) { return q.Ping.OK == 0 && (q.Ping.Lost > 0 || q.Legs.empty()); }

// Stores the report under the mutex, then runs the hooks without it. A null report withdraws the
// connection's latest one; the two leg feeds still get the null, while the ping hook is skipped.
// An empty profile or zero connection is ignored.
void RouteChartStore::SetRelaySessionQuality(std::string_view profile_id, const ConnID& conn,
                                             std::shared_ptr<const adapter::LinkQuality> q) {
  if (profile_id.empty() || conn.IsZero()) return;
  std::string profile(profile_id);
  std::string route_tag;
  {
    // The route tag is copied out under the lock, because the live entry may change or vanish once
    // the mutex is released. It stays empty for a connection that is not live.
    std::lock_guard lock(mu);
    if (auto p = live.find(profile); p != live.end()) {
      if (auto c = p->second.find(conn); c != p->second.end()) route_tag = c->second.routeTag;
    }
    SetRelaySessionQualityLocked(profile, q, conn);
  }
  // After unlocking: the leg-probe feed comes back into ingestion.
  if (hooks_.feed_leg_probes) hooks_.feed_leg_probes(route_tag, q);
  if (hooks_.feed_leg_carry) hooks_.feed_leg_carry(q);
  if (q && hooks_.actual_ping) hooks_.actual_ping(profile, q->Ping.OK, q->Ping.Lost, q->At, q->Ping.Sum, q->Ping.Min, q->Ping.Max);
}

// The caller holds the store mutex. A null report drops only the latest report; the history in
// links stays, so the charts and UnansweredLocked still know the connection afterwards.
void RouteChartStore::SetRelaySessionQualityLocked(const std::string& profile_id,
                                                   std::shared_ptr<const adapter::LinkQuality> q,
                                                   const ConnID& conn) {
  if (q) {
    quality[profile_id].insert_or_assign(conn, q);
    RecordLinkLocked(profile_id, *q, conn);
    return;
  }
  if (auto p = quality.find(profile_id); p != quality.end()) {
    p->second.erase(conn);
    // A profile's table goes with its last connection, so quality holds no empty tables from here.
    if (p->second.empty()) quality.erase(p);
  }
}

void RouteChartStore::RecordLinkLocked(const std::string& profile_id, const adapter::LinkQuality& q,
                                       const ConnID& conn) {
  auto& table = links[profile_id];
  // Drops the profile's other connections whose last report is too old for the charts. The
  // reporting connection is exempt, so a long pause does not cost it its history.
  std::erase_if(table, [&](const auto& kv) { return kv.first != conn && q.At - kv.second.lastAt > kChartHistoryAge; });
  LinkHistory& h = table[conn];
  h.lastAt = q.At;
  // Stored one higher so that a score of 0 differs from an empty bucket; LinkScorePointsLocked
  // takes the one off again.
  h.score.Add(q.At, static_cast<float>(LinkScore(q) + 1));
  if (q.Ping.OK > 0 || q.Ping.Lost > 0) h.actual.AddBatch(q.At, q.Ping.OK, q.Ping.Lost, q.Ping.Sum, q.Ping.Min, q.Ping.Max);
  std::erase_if(h.recent, [&](const ActualSample& s) { return q.At - s.at > kLinkFresh; });
  if (q.Ping.OK > 0) h.recent.push_back({q.At, q.Ping.Sum, q.Ping.Min, q.Ping.Max, q.Ping.OK});
  // Read before the spans change: it tells whether this report continues a silence or may begin
  // one.
  const bool open = h.Silent();
  if (q.Ping.OK > 0) {
    if (open) h.silent.back().to = q.At;
  } else if (!open && LinkAnswersNothing(q)) {
    // An end of 0 marks the span as open. Silent reports at 1000 and 2000 and an answer at 3000
    // leave one span from 1000 to 3000; a report that proves neither leaves the state as it was.
    h.silent.push_back({q.At, 0});
  }
  // An open span is kept whatever its age, since the silence still lasts.
  std::erase_if(h.silent,
                [&](const LinkHistory::Span& s) { return s.to != 0 && q.At - s.to > kChartHistoryAge; });
  // One report adds at most one span, so removing the oldest is enough to hold the limit.
  if (h.silent.size() > kMaxSilentSpans) h.silent.erase(h.silent.begin());
}

// Returns a copy of the silent spans with an open one given an end, so the stored history stays
// open. When the connection has no history, that of the first session leg's connection is used.
std::vector<LinkHistory::Span> RouteChartStore::SilentSpansLocked(const std::string& profile_id,
                                                                  const std::vector<TaggedLeg>& session_legs,
                                                                  int64_t now, const ConnID& conn) const {
  auto l = links.find(profile_id);
  if (l == links.end()) return {};
  auto h = l->second.find(conn);
  // Follows the fallback, so the freshness check below looks at the same connection the spans came
  // from.
  ConnID id = conn;
  if (h == l->second.end() && !session_legs.empty()) {
    id = session_legs.front().conn;
    h = l->second.find(id);
  }
  if (h == l->second.end()) return {};
  std::vector<LinkHistory::Span> out = h->second.silent;
  if (!out.empty() && out.back().to == 0) {
    bool fresh = false;
    if (auto q = quality.find(profile_id); q != quality.end()) {
      auto r = q->second.find(id);
      fresh = r != q->second.end() && now - r->second->At <= kLinkFresh;
    }
    // Past a stale report nothing is known: the span ends with it.
    out.back().to = fresh ? now + 1 : h->second.lastAt + 1;
  }
  return out;
}

// Gives the start of the current silence, or 0 when there is none or nothing recent is known.
int64_t RouteChartStore::SilentSinceLocked(const std::string& profile_id, const std::vector<TaggedLeg>& session_legs,
                                           int64_t now, const ConnID& conn) const {
  auto q = quality.find(profile_id);
  auto l = links.find(profile_id);
  if (q == quality.end() || l == links.end()) return 0;
  // Three outcomes: -1 for no fresh report, 0 for a fresh one without an open silence, else the
  // silence's start. Only -1 leads to the session's first leg, so a connection known to answer is
  // not overruled by another.
  auto of = [&](const ConnID& id) -> int64_t {
    auto r = q->second.find(id);
    if (r == q->second.end() || now - r->second->At > kLinkFresh) return -1;
    auto h = l->second.find(id);
    if (h == l->second.end() || !h->second.Silent()) return 0;
    return h->second.silent.back().from;
  };
  int64_t since = of(conn);
  if (since < 0 && !session_legs.empty()) since = of(session_legs.front().conn);
  return since < 0 ? 0 : since;
}

// Unlike SilentSinceLocked this ignores the report's age: a silence stays in force until a report
// with an answer closes it or the history is dropped.
bool RouteChartStore::UnansweredLocked(const std::string& profile_id, const ConnID& conn) const {
  auto l = links.find(profile_id);
  if (l == links.end()) return false;
  auto h = l->second.find(conn);
  return h != l->second.end() && h->second.Silent();
}

// Averages over single answers, not over batches. Batches of 60 ms over 2 answers and 40 ms over 1
// give 100 / 3, about 33.3 ms; jitter is the mean step between successive batch averages, here
// from 30 to 40, so 10.
ActualPing RouteChartStore::ActualPingLocked(const std::string& profile_id, int64_t now, const ConnID& conn) const {
  ActualPing out;
  auto p = links.find(profile_id);
  if (p == links.end()) return out;
  auto c = p->second.find(conn);
  if (c == p->second.end()) return out;
  float sum = 0, jitter = 0, prev_avg = 0;
  uint64_t ok = 0;
  int samples = 0;
  for (const ActualSample& s : c->second.recent) {
    // Recent batches are pruned only when a report arrives, so their age is checked again against
    // the present time.
    if (s.ok == 0 || now - s.at > kLinkFresh) continue;
    float avg = s.sum / static_cast<float>(s.ok);
    int32_t lo = Round(s.min), hi = Round(s.max);
    if (samples == 0 || lo < out.min) out.min = lo;
    if (samples == 0 || hi > out.max) out.max = hi;
    sum += s.sum;
    ok += s.ok;
    if (samples > 0) jitter += std::fabs(avg - prev_avg);
    prev_avg = avg;
    samples++;
  }
  if (ok == 0) return ActualPing{};
  out.found = true;
  out.avg = sum / static_cast<float>(ok);
  out.jitter = samples > 1 ? jitter / static_cast<float>(samples - 1) : 0;
  return out;
}

// Prefers the connection's own fresh report, then that of the session's first leg, and gives null
// when neither is fresh.
std::shared_ptr<const adapter::LinkQuality> RouteChartStore::LinkQualityLocked(
    const std::string& profile_id, const std::vector<TaggedLeg>& session_legs, int64_t now, const ConnID& conn) const {
  auto p = quality.find(profile_id);
  if (p == quality.end()) return nullptr;
  auto fresh = [&](const ConnID& id) -> std::shared_ptr<const adapter::LinkQuality> {
    auto it = p->second.find(id);
    if (it == p->second.end() || now - it->second->At > kLinkFresh) return nullptr;
    return it->second;
  };
  if (auto q = fresh(conn)) return q;
  if (!session_legs.empty()) return fresh(session_legs.front().conn);
  return nullptr;
}

// Replaces the planned estimate with what the live session measures. Silence is tested first, then
// loss, then lag; without a route, a session leg or a fresh answer, the planned figures are left
// alone.
void RouteChartStore::LiveEstimateLocked(const std::string& profile_id, std::string_view top_route_tag,
                                         const std::vector<TaggedLeg>& session_legs,
                                         adapter::DiagramEstimate& estimate, int64_t now) const {
  if (top_route_tag.empty() || session_legs.empty()) return;
  const ConnID& conn = session_legs.front().conn;
  // The empty leg list turns the fallback off: only this connection's own silence counts.
  if (SilentSinceLocked(profile_id, {}, now, conn) != 0) {
    // The live session answers nothing: the planned routes' figures are not
    // what the game gets.
    estimate.Ping = 0;
    estimate.Loss = 100;
    estimate.Note = "loss";
    return;
  }
  ActualPing ping = ActualPingLocked(profile_id, now, conn);
  if (!ping.found) return;
  estimate.Ping = Round(ping.avg);
  // The planned note would no longer match the measured ping, so it is cleared before the live
  // checks set their own.
  estimate.Note.clear();
  if (auto p = quality.find(profile_id); p != quality.end()) {
    if (auto c = p->second.find(conn); c != p->second.end() && now - c->second->At <= kLinkFresh) {
      estimate.Loss = c->second->Loss;
      if (c->second->Loss >= 5) estimate.Note = "loss";
    }
  }
  // Loss outranks lag: once it is noted, the comparison with the history is skipped.
  if (!estimate.Note.empty()) return;
  auto p = links.find(profile_id);
  if (p == links.end()) return;
  auto c = p->second.find(conn);
  if (c == p->second.end()) return;
  LatencyStats base = c->second.actual.Stats(0, now);
  // Both tests must hold. From a base of 40 ms, 60 is 1.5 times as much but only 20 ms more, so no
  // lag; from 100 ms, 128 is 28 ms more but below 1.3 times; 131 passes both.
  if (base.samples > 0 && base.avg > 0 && ping.avg >= 1.3f * base.avg && ping.avg - base.avg >= 25.0f) {
    estimate.Note = "lag";
  }
}

// The result points into links, so it may be used only while the store mutex is held and the entry
// has not been pruned.
const LinkHistory* RouteChartStore::HistoryForLocked(const std::string& profile_id,
                                                     const std::vector<TaggedLeg>& session_legs,
                                                     const ConnID& conn) const {
  auto p = links.find(profile_id);
  if (p == links.end()) return nullptr;
  if (auto c = p->second.find(conn); c != p->second.end()) return &c->second;
  if (session_legs.empty()) return nullptr;
  auto c = p->second.find(session_legs.front().conn);
  return c == p->second.end() ? nullptr : &c->second;
}

std::shared_ptr<adapter::ProfileLatencySeries> RouteChartStore::ActualPingSeriesLocked(
    const std::string& profile_id, const std::vector<TaggedLeg>& session_legs, int range, int64_t end,
    const ConnID& conn) const {
  const LinkHistory* h = HistoryForLocked(profile_id, session_legs, conn);
  if (h == nullptr) return nullptr;
  LatencyStats st = h->actual.Stats(range, end);
  // Null rather than an empty series when the range has no samples.
  if (st.samples == 0) return nullptr;
  auto series = std::make_shared<adapter::ProfileLatencySeries>();
  series->Key = "actual";
  series->Label = "Actual";
  series->Points = LatencyPoints(h->actual.RingAt(range), end);
  series->Stats = st.Record();
  return series;
}

std::vector<int32_t> RouteChartStore::LinkScorePointsLocked(const std::string& profile_id,
                                                            const std::vector<TaggedLeg>& session_legs, int range,
                                                            int64_t end, const ConnID& conn) const {
  const LinkHistory* h = HistoryForLocked(profile_id, session_legs, conn);
  if (h == nullptr) return {};
  std::vector<int32_t> points = LatencyPoints(h->score.RingAt(range), end);
  int64_t bucket = RangeAt(range).latency_bucket;
  // Rounds 1500 ms up to whole buckets: 500 ms buckets give 3, 1000 ms give 2, and 1500 ms or
  // longer give 1.
  HoldLatencyPoints(points, static_cast<int>((bucket + 1499) / bucket));
  // Undoes the offset from RecordLinkLocked: a stored 1 is score 0 again, and points without a
  // score come out as -1.
  for (int32_t& p : points) p = std::max(p - 1, -1);
  return points;
}

// Puts the session's own ping into the records in place. Records without a readable group id, or
// without a fresh report and not silent, keep the figures they came with.
void RouteChartStore::WithSessionPing(const std::vector<::data::ConnectionStats*>& list) {
  if (list.empty()) return;
  int64_t now = NowMs();
  std::lock_guard lock(mu);
  for (::data::ConnectionStats* rec : list) {
    if (rec == nullptr || !rec->has_group_id()) continue;
    auto id = common::uuid::Parse(rec->group_id());
    if (!id.Ok()) continue;
    const ConnID conn = id.Value();
    if (UnansweredLocked(rec->profile_id(), conn)) {
      // Nothing answers: no ping to show, whatever the route's probes say;
      // also once the session reports no more (it gave up, and its
      // connection is closing) or late (a loaded host).
      rec->set_avg_latency(0);
      rec->set_min_latency(0);
      rec->set_max_latency(0);
      rec->set_jitter(0);
      rec->set_packet_loss(100);
      continue;
    }
    auto p = quality.find(rec->profile_id());
    if (p == quality.end()) continue;
    auto c = p->second.find(conn);
    if (c == p->second.end() || now - c->second->At > kLinkFresh) continue;
    const adapter::LinkQuality& q = *c->second;
    ActualPing ping = ActualPingLocked(rec->profile_id(), now, conn);
    // Measured answers come first; the report's round trip serves only when no recent batch was
    // answered.
    if (ping.found) {
      rec->set_avg_latency(ping.avg);
      rec->set_min_latency(ping.min);
      rec->set_max_latency(ping.max);
      rec->set_jitter(ping.jitter);
    } else {
      // A round trip below 1 ms is taken as no figure, and skipping here leaves the record's
      // packet loss untouched as well.
      if (q.RTT < 1) continue;
      rec->set_avg_latency(static_cast<float>(q.RTT));
      rec->set_min_latency(q.RTT);
      rec->set_max_latency(q.RTT);
      if (q.Ping.OK > 0) {
        rec->set_min_latency(Round(q.Ping.Min));
        rec->set_max_latency(Round(q.Ping.Max));
      }
      rec->set_jitter(static_cast<float>(q.Jitter));
    }
    rec->set_packet_loss(q.Loss);
  }
}

}  // namespace velkor::coordinator::charts
