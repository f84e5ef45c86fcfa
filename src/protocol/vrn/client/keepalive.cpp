// The relay session's keepalive task: four tickers (keep-warm 4 s,
// maintenance 1 s, ping 250 ms, quality 1 s) whose work runs in a fixed
// order on this one task; session and leg pings, the quality report with
// its two rings, the slim session's upgrade, the delayed refresh request and
// the leg list reports, the active leg's guarantee, the backup probes and
// standby upkeep, and the interface delivery notes.
#include <algorithm>
#include <random>
#include <shared_mutex>

#include "data/records.h"
#include "protocol/vrn/client/shared_routes.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/client/relay_session.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "protocol/vrn/flow/flow.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace {

adapter::LinkQualityReporter* qualityReporter(multipathCarrier& c) {
  return adapter::OptionalOf(c.coordinator()).link_quality;
}

float percent(uint64_t part, uint64_t whole) { return whole == 0 ? 0.f : float(part) / float(whole) * 100.f; }

adapter::PingBatch batchOf(const linkRTT& r, uint32_t lost) { return {r.sum, r.min, r.max, r.n, lost}; }

}  // namespace

// Rings.

uint32_t qualityRings::timedOutSince(uint64_t timedOut) const {
  if (sendIdx == 0) return 0;
  uint64_t prev = sendCounts[(sendIdx - 1) % 10][2];
  return timedOut > prev ? uint32_t(std::min<uint64_t>(timedOut - prev, UINT32_MAX)) : 0;
}

std::pair<float, float> qualityRings::record(uint64_t sent, uint64_t resent, uint64_t timedOut, uint32_t ok,
                                             uint32_t lost) {
  pingCounts[sendIdx % 10] = {ok, lost};
  uint64_t okSum = 0, lostSum = 0;
  for (const auto& row : pingCounts) {
    okSum += row[0];
    lostSum += row[1];
  }
  const float loss = percent(lostSum, okSum + lostSum);
  const auto old = sendCounts[sendIdx % 10];
  sendCounts[sendIdx % 10] = {sent, resent, timedOut};
  sendIdx++;
  float resends = 0;
  if (sent > old[0] && sendIdx > 1) resends = percent(resent - std::min(resent, old[1]), sent - old[0]);
  return {resends, loss};
}

// Slim sessions.

bool slimSteady(const std::vector<slimSample>& s) {
  auto stepsAtLeast = [&](size_t steps, uint64_t min) {
    for (size_t i = s.size() - steps; i < s.size(); i++) {
      if (s[i].sent - s[i - 1].sent < min || s[i].recv - s[i - 1].recv < min) return false;
    }
    return true;
  };
  if (s.size() > 3 && stepsAtLeast(3, 8)) return true;
  return s.size() > 8 && stepsAtLeast(8, 2);
}

bool slimUpgradeDue(bool steady, uint64_t recvTotal, uint64_t sendsSinceRecv, runtime::MonoTime lastSend,
                    runtime::MonoTime lastRecv, runtime::MonoTime now) {
  if (steady) return true;
  const runtime::MonoTime never{};
  return recvTotal > 0 && sendsSinceRecv >= 5 && lastSend != never && now - lastSend < std::chrono::seconds(1) &&
         now - lastRecv >= std::chrono::seconds(1) && lastSend > lastRecv;
}

// Leg reports.

std::vector<adapter::RelayLeg> relayLegsOf(const std::vector<relayPath>& legs) {
  std::vector<adapter::RelayLeg> out;
  out.reserve(legs.size());
  for (const auto& l : legs) out.push_back({l.iface, l.isTCP ? "tcp" : "udp", plan::legRouteKey(l), l.backup});
  return out;
}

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

// The session's side.

void vrnRelayConn::keepaliveLoop() {
  runtime::Clock& c = clock();
  auto warm = runtime::Ticker::New(c, kKeepWarmEvery);
  auto maintenance = runtime::Ticker::New(c, kMaintenanceEvery);
  auto ping = runtime::Ticker::New(c, kPingEvery);
  auto qualityTicker = runtime::Ticker::New(c, kQualityEvery);
  for (;;) {
    std::optional<runtime::MonoTime> a, b, p, q;
    runtime::SignalCase ended(done);
    runtime::RecvCase<runtime::MonoTime> warmed(warm->C(), a), maintained(maintenance->C(), b),
        pinged(ping->C(), p), qualified(qualityTicker->C(), q);
    int chosen = runtime::Select({&ended, &warmed, &maintained, &pinged, &qualified});
    if (chosen <= 0) break;
    runTick(static_cast<keepaliveTick>(chosen - 1));
  }
  warm->Stop();
  maintenance->Stop();
  ping->Stop();
  qualityTicker->Stop();
}

void vrnRelayConn::runTick(keepaliveTick tick) {
  runtime::Clock& c = clock();
  switch (tick) {
    case keepaliveTick::kKeepWarm:
      // A carrier that never carried anything counts as not idle.
      if (carrier->idleFor() >= kKeepWarmEvery) transport::vrn::PrimePipeSession(sess.get());
      redialSilentPaths();
      break;
    case keepaliveTick::kMaintenance:
      if (slim.load()) break;
      ensureActivePath();
      probeBackupPaths();
      ensureMultipathStandbys(c.Now());
      reviewStandbys(c.Now());
      tickLegList(c.Now());
      reportLegs();
      break;
    case keepaliveTick::kPing:
      if (slim.load()) break;
      pingIfQuiet(c.Now());
      pingNextLeg(c.Now());
      break;
    case keepaliveTick::kQuality:
      noteIfacesDelivering(c.Now());
      shareRoutes(c.Now());
      maybeUpgradeSlim(c.Now());
      swapDeadLegs(c.Now());
      reportQuality(c.Now());
      break;
  }
  ticksRun[static_cast<size_t>(tick)].fetch_add(1);
}

void vrnRelayConn::pingIfQuiet(runtime::MonoTime now) {
  if (!sess || !link || !link->needsPing(now)) return;
  auto [ts, sent] = transport::vrn::PingPipeSession(sess.get());
  if (sent) link->notePing(ts, clock().Now());
}

void vrnRelayConn::pingNextLeg(runtime::MonoTime now) {
  if (!sess || !link) return;
  std::vector<relayPath> legs = carrier->pathsCopy();
  Socksaddr destination = wire::relayPacketDestination(FlowOf(*carrier->metadata()), nullptr);
  if (legs.empty()) return;
  std::sort(legs.begin(), legs.end(), [](const relayPath& a, const relayPath& b) { return a.id < b.id; });
  const relayPath leg = legs[legPingNext % legs.size()];
  legPingNext++;
  auto frame = transport::vrn::PingFrame(sess.get());
  if (!frame) return;
  if (!link->noteLegPing(leg.id, frame->ts, now)) return;
  UUID packet = common::uuid::NewV6(clock());
  (void)carrier->writeOnePath(destination, true, leg, packet, frame->frame);
}

void vrnRelayConn::reportQuality(runtime::MonoTime now) {
  auto* reporter = qualityReporter(*carrier);
  const auto& md = carrier->metadata();
  if (reporter == nullptr || !md || !md->Profile || !sess || done.Fired()) return;
  auto q = std::make_shared<adapter::LinkQuality>();
  q->At = std::chrono::duration_cast<std::chrono::milliseconds>(clock().Wall().time_since_epoch()).count();
  q->RTT = sess->GetSRTT();
  q->Jitter = sess->GetSRTTVar();
  auto [sent, resent, timedOut] = sess->GetSendCounts();
  q->Ping.Lost = quality.timedOutSince(timedOut);
  if (link) {
    linkActual a = link->takeActual(now);
    q->Ping.Sum = a.sum;
    q->Ping.Min = a.min;
    q->Ping.Max = a.max;
    q->Ping.OK = a.n;
    q->Ping.Lost += a.lost;
  }
  std::tie(q->Resends, q->Loss) = quality.record(sent, resent, timedOut, q->Ping.OK, q->Ping.Lost);

  std::map<uint64_t, legLinkStats> stats;
  std::map<uint64_t, legProbe> probes;
  if (link) {
    stats = link->snapshot(now);
    probes = link->takeLegProbes(now);
  }
  int best = -1;
  {
    std::shared_lock lock(carrier->pathMu());
    q->Legs.reserve(paths.size());
    for (const auto& l : paths) {
      adapter::LegQuality row;
      row.Iface = l.iface;
      row.Network = l.isTCP ? "tcp" : "udp";
      row.PathKey = plan::legRouteKey(l);
      row.Backup = l.backup;
      if (auto it = stats.find(l.id); it != stats.end()) {
        const legLinkStats& st = it->second;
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
      if (!l.backup && (best < 0 || row.First > q->Legs[size_t(best)].First)) best = int(q->Legs.size());
      q->Legs.push_back(std::move(row));
    }
  }
  if (best >= 0) q->Burst = q->Legs[size_t(best)].Burst;
  std::lock_guard ending(reportsMu);
  if (reportsEnded) return;
  reporter->SetRelaySessionQuality(md->Profile->id(), md->ConnectionID, std::move(q));
}

void vrnRelayConn::clearReportedQuality() {
  auto* reporter = qualityReporter(*carrier);
  const auto& md = carrier->metadata();
  if (reporter == nullptr || !md || !md->Profile) return;
  reporter->SetRelaySessionQuality(md->Profile->id(), md->ConnectionID, nullptr);
}

void vrnRelayConn::maybeUpgradeSlim(runtime::MonoTime now) {
  if (!slim.load()) return;
  uint64_t sent, sentAtRecv, recv;
  runtime::MonoTime lastSend{}, lastRecv{};
  {
    std::lock_guard lock(liveness.mu);
    sent = liveness.sendTotal;
    sentAtRecv = liveness.sentAtRecv;
    recv = liveness.recvTotal;
    for (const auto& [leg, t] : liveness.lastSend) lastSend = std::max(lastSend, t);
    for (const auto& [leg, t] : liveness.lastRecv) lastRecv = std::max(lastRecv, t);
  }
  slimRate.push_back({sent, recv});
  if (slimRate.size() > kSlimSamples) slimRate.erase(slimRate.begin(), slimRate.end() - kSlimSamples);
  const bool steady = slimSteady(slimRate);
  if (!slimUpgradeDue(steady, recv, sent - sentAtRecv, lastSend, lastRecv, now)) return;
  bool expected = true;
  if (!slim.compare_exchange_strong(expected, false)) return;
  slimRate.clear();
  if (carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(), "relay flow upgraded to full multipath sent=", sent,
                                   " recv=", recv);
  }
  scheduleRefresh();
}

void vrnRelayConn::scheduleRefreshSpread() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> spread(0, std::chrono::nanoseconds(std::chrono::seconds(1)).count() - 1);
  runtime::Clock& c = clock();
  std::weak_ptr<vrnRelayConn> weak = weak_from_this();
  (void)c.Schedule(c.Now() + std::chrono::nanoseconds(spread(rng)), [weak] {
    if (auto s = weak.lock()) s->scheduleRefresh();
  });
}

void vrnRelayConn::tickLegList(runtime::MonoTime now) {
  auto legs = carrier->pathsCopy();
  std::vector<wire::legListLeg> listed;
  listed.reserve(legs.size());
  for (const auto& l : legs) listed.push_back({l.id, l.backup, l.iface});
  std::weak_ptr<multipathCarrier> weak = carrier;
  wire::tickLegList(legList, listed, FlowOf(*carrier->metadata()), now, clock(),
                    [weak, legs](size_t leg, const Socksaddr& destination, const UUID& packet,
                                 std::vector<uint8_t> message) {
                      auto c = weak.lock();
                      if (c && leg < legs.size()) (void)c->writeOnePath(destination, true, legs[leg], packet, message);
                    });
}

void vrnRelayConn::reportLegs() {
  adapter::Coordinator* coordinator = carrier->coordinator();
  const auto& md = carrier->metadata();
  if (coordinator == nullptr || !md || !md->Profile || !md->RelayRoute || done.Fired()) return;
  std::vector<adapter::RelayLeg> legs;
  {
    std::shared_lock lock(carrier->pathMu());
    legs = relayLegsOf(paths);
  }
  std::string sig = relayLegsSignature(legs);
  const runtime::MonoTime now = clock().Now();
  {
    // The keepalive and the refresh task may report at once: one of them decides.
    std::lock_guard lock(legsReportMu);
    if (legsReportedAt && sig == legsSig && now - *legsReportedAt < kLegsReportRepeat) return;
    legsSig = std::move(sig);
    legsReportedAt = now;
  }
  std::lock_guard ending(reportsMu);
  if (reportsEnded) return;
  coordinator->SetRelaySessionLegs(md->Profile->id(), md->RelayRoute->tag(), md->ConnectionID, std::move(legs));
}

void vrnRelayConn::clearReportedLegs() {
  adapter::Coordinator* coordinator = carrier->coordinator();
  const auto& md = carrier->metadata();
  if (coordinator == nullptr || !md || !md->Profile) return;
  coordinator->SetRelaySessionLegs(md->Profile->id(), "", md->ConnectionID, {});
}

void vrnRelayConn::endReports() {
  {
    std::lock_guard ending(reportsMu);
    reportsEnded = true;
    clearReportedLegs();
    clearReportedQuality();
  }
  if (multipath) multipath->running().remove(this);
}

}  // namespace velkor::protocol::vrn::client
