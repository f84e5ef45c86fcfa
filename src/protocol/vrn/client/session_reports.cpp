// What a relay session tells the coordinator and the other sessions: the
// quality report (once a second, with its two rings), the leg reports (at
// start-up, on changes and every 5 s), the routes it shares with new
// sessions, and their withdrawal at the close. A report built while the
// session closed must not land after the close withdrew it: the reports and
// the withdrawal take turns under mu_. The quality rings belong to the
// keepalive task.
#include "protocol/vrn/client/session_reports.h"

#include <algorithm>
#include <shared_mutex>

#include "data/records.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/client/shared_routes.h"

namespace velkor::protocol::vrn::client {

namespace {

adapter::LinkQualityReporter* qualityReporter(multipathCarrier& c) {
  return adapter::OptionalOf(c.coordinator()).link_quality;
}

// An empty interval, with whole at zero, counts as 0 percent, so callers can pass raw counts
// without a check of their own.
float percent(uint64_t part, uint64_t whole) { return whole == 0 ? 0.f : float(part) / float(whole) * 100.f; }

// The values are filled in by position, so their order here has to match the field order of
// PingBatch.
adapter::PingBatch batchOf(const linkRTT& r, uint32_t lost) { return {r.sum, r.min, r.max, r.n, lost}; }

}  // namespace

// Compares the running total with the row written by the last record() call, so it must run before
// record() stores this second's row. The first report has nothing to compare with and gives 0, as
// does a total that has not grown.
uint32_t qualityRings::timedOutSince(uint64_t timedOut) const {
  if (sendIdx == 0) return 0;
  uint64_t prev = sendCounts[(sendIdx - 1) % 10][2];
  return timedOut > prev ? uint32_t(std::min<uint64_t>(timedOut - prev, UINT32_MAX)) : 0;
}

// Send counts are running totals, so their rate comes from the difference to the row being
// replaced, ten reports back. Ping counts are per report, so the ten rows are summed. With sent
// going from 1000 to 1200 and resent from 20 to 30, resends is 10 of 200, or 5 percent.
std::pair<float, float> qualityRings::record(uint64_t sent, uint64_t resent, uint64_t timedOut, uint32_t ok,
                                             uint32_t lost) {
  pingCounts[sendIdx % 10] = {ok, lost};
  uint64_t okSum = 0, lostSum = 0;
  for (const auto& row : pingCounts) {
    okSum += row[0];
    lostSum += row[1];
  }
  const float loss = percent(lostSum, okSum + lostSum);
  // This slot holds the oldest totals and must be copied before the next line overwrites it.
  const auto old = sendCounts[sendIdx % 10];
  sendCounts[sendIdx % 10] = {sent, resent, timedOut};
  sendIdx++;
  float resends = 0;
  // The first report gives no resend rate. The min keeps the unsigned subtraction from wrapping if
  // resent is below the old total.
  if (sent > old[0] && sendIdx > 1) resends = percent(resent - std::min(resent, old[1]), sent - old[0]);
  return {resends, loss};
}

std::vector<adapter::RelayLeg> relayLegsOf(const std::vector<relayPath>& legs) {
  std::vector<adapter::RelayLeg> out;
  out.reserve(legs.size());
  for (const auto& l : legs) out.push_back({l.iface, l.isTCP ? "tcp" : "udp", plan::legRouteKey(l), l.backup});
  return out;
}

// Sorting makes the signature independent of leg order, so a mere reordering does not look like a
// change.
std::string relayLegsSignature(const std::vector<adapter::RelayLeg>& legs) {
  std::vector<std::string> parts;
  parts.reserve(legs.size());
  for (const auto& l : legs) {
    parts.push_back(l.Iface + "|" + l.Network + "|" + l.PathKey + "|" + (l.Backup ? "true" : "false"));
  }
  std::sort(parts.begin(), parts.end());
  std::string sig;
  for (size_t i = 0; i < parts.size(); i++) sig += (i ? "," : "") + parts[i];
  return sig;
}

void sessionReports::reportQuality(runtime::MonoTime now) {
  auto* reporter = qualityReporter(*s_.carrier);
  const auto& md = s_.carrier->metadata();
  if (reporter == nullptr || !md || !md->Profile || !s_.sess || s_.done.Fired()) return;
  auto q = std::make_shared<adapter::LinkQuality>();
  q->At = std::chrono::duration_cast<std::chrono::milliseconds>(s_.clock().Wall().time_since_epoch()).count();
  q->RTT = s_.sess->GetSRTT();
  q->Jitter = s_.sess->GetSRTTVar();
  auto [sent, resent, timedOut] = s_.sess->GetSendCounts();
  // Timed-out sends and the link's own lost pings are added into one loss count, which record()
  // then stores.
  q->Ping.Lost = quality.timedOutSince(timedOut);
  if (s_.link) {
    linkActual a = s_.link->takeActual(now);
    q->Ping.Sum = a.sum;
    q->Ping.Min = a.min;
    q->Ping.Max = a.max;
    q->Ping.OK = a.n;
    q->Ping.Lost += a.lost;
  }
  std::tie(q->Resends, q->Loss) = quality.record(sent, resent, timedOut, q->Ping.OK, q->Ping.Lost);

  std::map<uint64_t, legLinkStats> stats;
  std::map<uint64_t, legProbe> probes;
  if (s_.link) {
    stats = s_.link->snapshot(now);
    probes = s_.link->takeLegProbes(now);
  }
  int best = -1;
  {
    auto set = s_.carrier->pathsSnapshot();
    q->Legs.reserve(set->legs.size());
    for (const auto& l : set->legs) {
      adapter::LegQuality row;
      row.Iface = l.iface;
      row.Network = l.isTCP ? "tcp" : "udp";
      row.PathKey = plan::legRouteKey(l);
      row.Backup = l.backup;
      if (auto it = stats.find(l.id); it != stats.end()) {
        const legLinkStats& st = it->second;
        // Widened before adding, so the sum cannot wrap in a narrower type. With 95 got and 5
        // missed, seen is 100 and Loss is 5 percent.
        const uint64_t seen = uint64_t(st.Got) + st.Missed;
        row.Received = st.Got;
        row.Loss = percent(st.Missed, seen);
        row.First = percent(st.First, seen);
        row.Lag = st.LagMs;
        row.Queue = st.QueueMs;
        row.Ping = st.PingMs;
        row.Bursts = st.Bursts;
        row.Burst = st.Got == 0 ? 0.f : std::min(100.f, percent(st.BurstPkts, st.Got));
        row.Stall = st.StallMs;
      }
      if (auto it = probes.find(l.id); it != probes.end()) row.Probe = batchOf(it->second.rtt, it->second.lost);
      // Tracks the non-backup leg with the highest First; on a tie the earlier leg stays. The
      // index is taken before push_back, so it is the one this row is about to get. That leg's
      // Burst becomes the session's, and with backups alone it is left at its default.
      if (!l.backup && (best < 0 || row.First > q->Legs[size_t(best)].First)) best = int(q->Legs.size());
      q->Legs.push_back(std::move(row));
    }
  }
  if (best >= 0) q->Burst = q->Legs[size_t(best)].Burst;
  // The done check at the top can pass just before the close, so ended_ is checked again under the
  // lock that endReports() holds while withdrawing.
  std::lock_guard ending(mu_);
  if (ended_) return;
  reporter->SetRelaySessionQuality(md->Profile->id(), md->ConnectionID, std::move(q));
}

void sessionReports::clearReportedQuality() {
  auto* reporter = qualityReporter(*s_.carrier);
  const auto& md = s_.carrier->metadata();
  if (reporter == nullptr || !md || !md->Profile) return;
  reporter->SetRelaySessionQuality(md->Profile->id(), md->ConnectionID, nullptr);
}

void sessionReports::reportLegs() {
  adapter::Coordinator* coordinator = s_.carrier->coordinator();
  const auto& md = s_.carrier->metadata();
  if (coordinator == nullptr || !md || !md->Profile || !md->RelayRoute || s_.done.Fired()) return;
  std::vector<adapter::RelayLeg> legs;
  legs = relayLegsOf(s_.pathsCopy());
  std::string sig = relayLegsSignature(legs);
  const runtime::MonoTime now = s_.clock().Now();
  {
    // The keepalive and the refresh task may report at once: one of them decides.
    std::lock_guard lock(legsMu_);
    // Unchanged legs are sent again only once kLegsReportRepeat has passed; a first report or a
    // new signature goes out at once.
    if (legsReportedAt_ && sig == legsSig_ && now - *legsReportedAt_ < kLegsReportRepeat) return;
    legsSig_ = std::move(sig);
    legsReportedAt_ = now;
  }
  std::lock_guard ending(mu_);
  if (ended_) return;
  coordinator->Selection().SetRelaySessionLegs(md->Profile->id(), md->RelayRoute->tag(), md->ConnectionID, std::move(legs));
}

// Withdraws by sending an empty tag and no legs under the same profile and connection ID. It does
// not check done, since it has to work during the close, and leaves locking mu_ to its caller.
void sessionReports::clearReportedLegs() {
  adapter::Coordinator* coordinator = s_.carrier->coordinator();
  const auto& md = s_.carrier->metadata();
  if (coordinator == nullptr || !md || !md->Profile) return;
  coordinator->Selection().SetRelaySessionLegs(md->Profile->id(), "", md->ConnectionID, {});
}

// Publishes a fresh record each time, or removes the session's entry when it has nothing to offer.
void sessionReports::shareRoutes(runtime::MonoTime now) {
  if (!s_.multipath) return;
  runningSessions& reg = s_.multipath->pipes().running();
  auto p = s_.carrier->plan();
  auto id = sharedRoutesOf(s_.carrier->metadata().get(), p.get());
  if (!id || s_.slim.load() || plan::oneTransport(p.get())) {
    reg.remove(&s_);
    return;
  }
  sharedRoutes record;
  record.id = std::move(*id);
  record.since = s_.openedAt;
  record.at = now;
  int working = 0;
  const legStamps st = s_.stamps.copy();
  for (const auto& leg : s_.pathsCopy()) {
    std::string key = plan::legRouteKey(leg);
    if (key.empty()) continue;
    if (leg.backup) {
      // A standby is shared only if it has answered, and does not count as working: one working
      // leg plus an answering backup publishes two routes, the backup alone none. Backups with the
      // same transport and interface share one key, so the last one wins.
      if (!st.answered(leg.id, now)) continue;
      record.routes[{leg.isTCP, leg.iface, plan::kStandbySlot}] = std::move(key);
      continue;
    }
    if (!st.deliveredRecently(leg.id, now) || (s_.planner && s_.planner->dialing().legDemoted(leg))) continue;
    working++;
    record.routes[{leg.isTCP, leg.iface, leg.slot}] = std::move(key);
  }
  if (working == 0) {
    reg.remove(&s_);
    return;
  }
  reg.publish(&s_, std::move(record));
}

void sessionReports::endReports() {
  {
    std::lock_guard ending(mu_);
    // Set under the same lock as the withdrawal: a report that got in earlier is cleared here, and
    // a later one sees the flag and gives up.
    ended_ = true;
    clearReportedLegs();
    clearReportedQuality();
  }
  if (s_.multipath) s_.multipath->pipes().running().remove(&s_);
}

}  // namespace velkor::protocol::vrn::client
