// The relay session's keepalive task: four tickers (keep-warm 4 s,
// maintenance 1 s, ping 250 ms, quality 1 s) whose work runs in a fixed
// order on this one task; session and leg pings, the slim session's upgrade
// and the leg list announcement; the reports, the active leg's guarantee,
// the backup probes and standby upkeep, and the interface delivery notes
// are the other parts' own.
#include <algorithm>
#include <shared_mutex>

#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/client/relay_session.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::protocol::vrn::client {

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
      reports.reportLegs();
      break;
    case keepaliveTick::kPing:
      if (slim.load()) break;
      pingIfQuiet(c.Now());
      pingNextLeg(c.Now());
      break;
    case keepaliveTick::kQuality:
      noteIfacesDelivering(c.Now());
      reports.shareRoutes(c.Now());
      maybeUpgradeSlim(c.Now());
      swapDeadLegs(c.Now());
      reports.reportQuality(c.Now());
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
  Socksaddr destination = wire::relayPacketDestination(carrier->metadata().get(), nullptr);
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
  refreshes.scheduleRefresh();
}

void vrnRelayConn::tickLegList(runtime::MonoTime now) {
  auto legs = carrier->pathsCopy();
  std::vector<wire::legListLeg> listed;
  listed.reserve(legs.size());
  for (const auto& l : legs) listed.push_back({l.id, l.backup, l.iface});
  std::weak_ptr<multipathCarrier> weak = carrier;
  wire::tickLegList(legList, listed, carrier->metadata().get(), now, clock(),
                    [weak, legs](size_t leg, const Socksaddr& destination, const UUID& packet,
                                 std::vector<uint8_t> message) {
                      auto c = weak.lock();
                      if (c && leg < legs.size()) (void)c->writeOnePath(destination, true, legs[leg], packet, message);
                    });
}

}  // namespace velkor::protocol::vrn::client
