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
#include "protocol/vrn/flow/flow.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

// Slim sessions.

bool slimSteady(const std::vector<slimSample>& s) {
  // The samples are running totals, so each step is the difference of two neighbours, and both
  // directions must grow by min in every one of the last steps. The loop reads s[i - 1], so the
  // caller must hold at least steps + 1 samples.
  auto stepsAtLeast = [&](size_t steps, uint64_t min) {
    for (size_t i = s.size() - steps; i < s.size(); i++) {
      if (s[i].sent - s[i - 1].sent < min || s[i].recv - s[i - 1].recv < min) return false;
    }
    return true;
  };
  // Either a brisk flow over three steps or a slower one over eight. Totals of 0, 8, 16, 24 in
  // both directions pass here with four samples; a flow growing by 2 a step needs all nine, and a
  // one-way flow passes neither.
  if (s.size() > 3 && stepsAtLeast(3, 8)) return true;
  return s.size() > 8 && stepsAtLeast(8, 2);
}

bool slimUpgradeDue(bool steady, uint64_t recvTotal, uint64_t sendsSinceRecv, runtime::MonoTime lastSend,
                    runtime::MonoTime lastRecv, runtime::MonoTime now) {
  // Without a steady flow, the upgrade is due when a flow that once received is still sending into
  // silence. With the last receive at 10.0 s, five sends since and the last of them at 11.2 s, it
  // is due at 11.5 s: sent 0.3 s ago, silent for 1.5 s.
  if (steady) return true;
  const runtime::MonoTime never{};
  return recvTotal > 0 && sendsSinceRecv >= 5 && lastSend != never && now - lastSend < std::chrono::seconds(1) &&
         now - lastRecv >= std::chrono::seconds(1) && lastSend > lastRecv;
}

// The keepalive task.

void sessionKeepalive::keepaliveLoop() {
  runtime::Clock& c = s_.clock();
  auto warm = runtime::Ticker::New(c, kKeepWarmEvery);
  auto maintenance = runtime::Ticker::New(c, kMaintenanceEvery);
  auto ping = runtime::Ticker::New(c, kPingEvery);
  auto qualityTicker = runtime::Ticker::New(c, kQualityEvery);
  for (;;) {
    std::optional<runtime::MonoTime> a, b, p, q;
    runtime::SignalCase ended(s_.done);
    runtime::RecvCase<runtime::MonoTime> warmed(warm->C(), a), maintained(maintenance->C(), b),
        pinged(ping->C(), p), qualified(qualityTicker->C(), q);
    // The end signal holds index 0 and the tickers 1 to 4, so chosen - 1 is the keepaliveTick
    // value. The tickers here must stay in the enum's order, or a tick runs another's work.
    int chosen = runtime::Select({&ended, &warmed, &maintained, &pinged, &qualified});
    if (chosen <= 0) break;
    runTick(static_cast<keepaliveTick>(chosen - 1));
  }
  warm->Stop();
  maintenance->Stop();
  ping->Stop();
  qualityTicker->Stop();
}

void sessionKeepalive::runTick(keepaliveTick tick) {
  runtime::Clock& c = s_.clock();
  switch (tick) {
    case keepaliveTick::kKeepWarm:
      // A carrier that never carried anything counts as not idle.
      if (s_.carrier->idleFor() >= kKeepWarmEvery) transport::vrn::PrimePipeSession(s_.sess.get());
      s_.repair.redialSilentPaths();
      break;
    case keepaliveTick::kMaintenance:
      // A slim session skips this and the ping work, but the break leaves only the switch, so the
      // tick is still counted below.
      if (s_.slim.load()) break;
      s_.repair.ensureActivePath();
      s_.repair.probeBackupPaths();
      s_.repair.ensureMultipathStandbys(c.Now());
      s_.repair.reviewStandbys(c.Now());
      tickLegList(c.Now());
      s_.reports.reportLegs();
      break;
    case keepaliveTick::kPing:
      if (s_.slim.load()) break;
      pingIfQuiet(c.Now());
      pingNextLeg(c.Now());
      break;
    case keepaliveTick::kQuality:
      s_.repair.noteIfacesDelivering(c.Now());
      s_.reports.shareRoutes(c.Now());
      // This runs for slim sessions too, as it is what ends the slim state; the maintenance and
      // ping ticks after it then do their full work.
      maybeUpgradeSlim(c.Now());
      s_.repair.swapDeadLegs(c.Now());
      s_.reports.reportQuality(c.Now());
      break;
  }
  // Counted after the work, so a test that sees the count rise knows that tick's work has
  // finished.
  ticksRun[static_cast<size_t>(tick)].fetch_add(1);
}

void sessionKeepalive::pingIfQuiet(runtime::MonoTime now) {
  if (!s_.sess || !s_.link || !s_.link->needsPing(now)) return;
  auto [ts, sent] = transport::vrn::PingPipeSession(s_.sess.get());
  if (sent) s_.link->notePing(ts, s_.clock().Now());
}

void sessionKeepalive::pingNextLeg(runtime::MonoTime now) {
  if (!s_.sess || !s_.link) return;
  std::vector<relayPath> legs = s_.carrier->pathsCopy();
  Socksaddr destination = wire::relayPacketDestination(FlowOf(*s_.carrier->metadata()), nullptr);
  if (legs.empty()) return;
  // Sorting by id keeps the turns independent of the order in which the carrier lists its legs.
  // The counter runs on over list changes and is reduced to the current size: at 7 with three legs
  // it picks index 1.
  std::sort(legs.begin(), legs.end(), [](const relayPath& a, const relayPath& b) { return a.id < b.id; });
  const relayPath leg = legs[legPingNext % legs.size()];
  legPingNext++;
  auto frame = transport::vrn::PingFrame(s_.sess.get());
  if (!frame) return;
  // Noted before the frame is written, so that an answer cannot come in ahead of its record.
  if (!s_.link->noteLegPing(leg.id, frame->ts, now)) {
    // Refused for a ping of the same millisecond (the session's, sent this
    // tick): the leg keeps its turn. Moving on, two legs with a session ping
    // every other tick left one of them never pinged.
    legPingNext--;
    return;
  }
  UUID packet = common::uuid::NewV6(s_.clock());
  (void)s_.carrier->sender().writeOnePath(destination, true, leg, packet, frame->frame);
}

void sessionKeepalive::maybeUpgradeSlim(runtime::MonoTime now) {
  if (!s_.slim.load()) return;
  const legStamps st = s_.stamps.copy();
  const uint64_t sent = st.sendTotal, sentAtRecv = st.sentAtRecv, recv = st.recvTotal;
  runtime::MonoTime lastSend{}, lastRecv{};
  // Both stamps start at the zero time and keep it when no leg has one, which slimUpgradeDue takes
  // as never sent.
  for (const auto& [leg, t] : st.lastSend) lastSend = std::max(lastSend, t);
  for (const auto& [leg, t] : st.lastRecv) lastRecv = std::max(lastRecv, t);
  slimRate.push_back({sent, recv});
  // Nine samples give the eight steps of slimSteady's longer test; a smaller window would make
  // that test impossible to pass.
  if (slimRate.size() > kSlimSamples) slimRate.erase(slimRate.begin(), slimRate.end() - kSlimSamples);
  const bool steady = slimSteady(slimRate);
  if (!slimUpgradeDue(steady, recv, sent - sentAtRecv, lastSend, lastRecv, now)) return;
  bool expected = true;
  // Only the caller that turns slim from true to false goes on, so the log line and the refresh
  // happen once per upgrade.
  if (!s_.slim.compare_exchange_strong(expected, false)) return;
  slimRate.clear();
  if (s_.carrier->logger()) {
    s_.carrier->logger()->InfoContext(s_.carrier->context(), "relay flow upgraded to full multipath sent=", sent,
                                   " recv=", recv);
  }
  s_.refreshes.scheduleRefresh();
}

void sessionKeepalive::tickLegList(runtime::MonoTime now) {
  auto legs = s_.carrier->pathsCopy();
  std::vector<wire::legListLeg> listed;
  listed.reserve(legs.size());
  // Built in the order of legs, because the callback below gets an index and looks it up in its
  // own copy of that list.
  for (const auto& l : legs) listed.push_back({l.id, l.backup, l.iface});
  // The callback holds the carrier weakly, so it does not keep it alive, and it sends nothing once
  // the carrier is gone.
  std::weak_ptr<multipathCarrier> weak = s_.carrier;
  wire::tickLegList(legList, listed, FlowOf(*s_.carrier->metadata()), now, s_.clock(),
                    [weak, legs](size_t leg, const Socksaddr& destination, const UUID& packet,
                                 std::vector<uint8_t> message) {
                      auto c = weak.lock();
                      if (c && leg < legs.size()) (void)c->sender().writeOnePath(destination, true, legs[leg], packet, message);
                    });
}

}  // namespace velkor::protocol::vrn::client
