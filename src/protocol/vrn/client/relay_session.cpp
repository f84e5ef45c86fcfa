// The relay session: its hooks into the carrier, late legs, the pipe's MTU,
// the session's leg list and its close with the notices. The dial and the
// start-up are the pipe sessions' (pipe_sessions.cpp).
#include "protocol/vrn/client/relay_session.h"

#include <algorithm>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "option/protocol.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/flow/flow.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/task.h"
#include "transport/vrn/segment.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace ex = common::exceptions;

// The writer gets bare pointers, so a copy of the leg must be kept for as long as it is used.
wire::LegWriter legWriterOf(const relayPath& leg) {
  return {leg.hops, leg.tcp.get(), leg.conn.get()};
}

void closeLegs(const std::vector<relayPath>& legs) {
  for (const auto& l : legs)
    if (l.conn) (void)l.conn->Close();
}

// Fields that are not set keep their defaults. Out-of-range values are moved to the nearest limit
// and not refused: an interval of 5 becomes 10, a window of 4096 becomes 1024.
transport::vrn::PipeTuning pipeTuning(const option::VelkorProtocol* settings) {
  transport::vrn::PipeTuning t;
  if (settings != nullptr) {
    if (settings->IntervalMs) t.IntervalMs = int(std::min<uint32_t>(*settings->IntervalMs, 1000));
    if (settings->FastResend) t.FastResend = int(std::min<uint32_t>(*settings->FastResend, 100));
    if (settings->AckNoDelay) t.AckNoDelay = *settings->AckNoDelay;
    if (settings->NoDelay) t.NoDelay = *settings->NoDelay;
    // Capped while still unsigned: 4294967295 cast straight to int would be -1 and end up as the
    // smallest window, 32, where now it gives 1024.
    if (settings->Window) t.Window = int(std::min<uint32_t>(*settings->Window, 65536));
  }
  t.IntervalMs = std::clamp(t.IntervalMs, 10, 100);
  t.FastResend = std::clamp(t.FastResend, 0, 5);
  t.Window = std::clamp(t.Window, 32, 1024);
  return t;
}

std::vector<wire::LegShape> legShapes(const std::vector<relayPath>& legs) {
  std::vector<wire::LegShape> out;
  out.reserve(legs.size());
  for (const auto& l : legs) out.push_back({l.hops, l.isTCP, l.backup});
  return out;
}

// Without a planner or a relay route the pool stays empty, and only the flow and the present legs
// decide the size.
int sessionMtu(plan::relayPlanner* planner, const InboundContext* md, const std::vector<relayPath>& legs) {
  std::vector<std::vector<Socksaddr>> pool;
  if (planner != nullptr && md != nullptr && md->RelayRoute) {
    for (const auto& r : planner->expandRelayRoutePool(md)) pool.push_back(plan::relayHops(r.get(), md));
  }
  auto shapes = legShapes(legs);
  return wire::vrnMtuForRelaySession(FlowOf(*md), shapes, pool);
}

// The session.

vrnRelayConn::~vrnRelayConn() = default;

// Taken from the carrier's context, so a test that starts the session with a fake clock controls
// its timing too.
runtime::Clock& vrnRelayConn::clock() const { return runtime::ClockFrom(carrier->context()); }

std::vector<relayPath> vrnRelayConn::pathsCopy() const { return carrier->pathsCopy(); }

// No legs at all also reads as "vrn-udp".
std::string_view relayModeWord(int tcp, int udp) {
  if (tcp > 0 && udp > 0) return "vrn";
  if (tcp > 0) return "vrn-tcp";
  return "vrn-udp";
}

std::pair<int, int> vrnRelayConn::legCounts() const {
  int tcp = 0, udp = 0;
  for (const auto& l : pathsCopy()) (l.isTCP ? tcp : udp)++;
  return {tcp, udp};
}

void vrnRelayConn::installCarrierHooks() {
  // The session owns the carrier, so a strong pointer in its hooks would form a cycle and neither
  // would be freed. Once the session is gone, the hooks that report do nothing and those that ask
  // answer false. The session must already be held by a shared_ptr here.
  std::weak_ptr<vrnRelayConn> weak = weak_from_this();
  carrierHooks& h = carrier->hooks;
  h.onPathWrite = [weak](uint64_t leg) {
    if (auto s = weak.lock()) s->markSend(leg);
  };
  h.onPathWriteFailed = [weak](uint64_t leg, const Error& err) {
    if (auto s = weak.lock()) s->repair.pathWriteFailed(leg, err);
  };
  h.onNoPath = [weak] {
    if (auto s = weak.lock()) s->refreshes.redialNoPath();
  };
  h.legWorking = [weak](uint64_t leg) {
    auto s = weak.lock();
    return s && s->stamps.delivering(leg, s->clock().Now());
  };
  h.takeLegChange = [weak](std::string_view iface) {
    auto s = weak.lock();
    return s && s->refresher.legGate.take(iface, s->clock().Now());
  };
  // Answers from the record that the dialed hook below updates, so a carrier that dials without
  // reporting it would not be held back.
  h.dialHeld = [weak] {
    auto s = weak.lock();
    return s && s->refreshes.redials.wait(s->clock().Now()) > runtime::Duration::zero();
  };
  h.dialed = [weak] {
    if (auto s = weak.lock()) s->refreshes.redials.dialed(s->clock().Now());
  };
  h.calmOtherIfaceCarries = [weak](std::string_view iface) {
    auto s = weak.lock();
    return s && s->repair.calmOtherIfaceCarries(s->pathsCopy(), iface, s->clock().Now());
  };
  if (multipath) carrier->failed = multipath->pipes().entryMemory();
}

void vrnRelayConn::startReaders() {
  // Covers the legs present at the first call; a leg that joins later gets its reader from
  // attachLatePath.
  std::call_once(startOnce_, [this] {
    for (const auto& leg : pathsCopy()) startReader(leg);
  });
}

// Blocks until the queue is closed and emptied. A failed dial is logged and skipped, and does not
// end the loop.
void vrnRelayConn::joinLateLegs(std::shared_ptr<plan::relayLegQueue> late, bool slimSession) {
  if (!late) return;
  while (auto r = late->Recv()) {
    if (r->err || !r->path) {
      if (planner && r->err) planner->opening().logLegDialFailed(carrier->context(), r->err, r->spec);
      continue;
    }
    // A slim session takes no late legs. A refused leg is still open when attachLatePath returns
    // false, so it is closed on the next line.
    if (!slimSession && attachLatePath(*r)) continue;
    if (r->path->conn) (void)r->path->conn->Close();
  }
}

bool vrnRelayConn::attachLatePath(const plan::relayLegDial& dial) {
  if (done.Fired() || !dial.path) return false;
  const relayPath& leg = *dial.path;
  if (leg.isTCP) {
    // The authentication goes out before the leg enters the list, since from then on other senders
    // may write to it and it would no longer come first.
    if (Error err = wire::writeTCPPathAuth(FlowOf(*carrier->metadata()), carrier->gameNetwork(), legWriterOf(leg))) {
      return false;
    }
  }
  // done is tested again under the path lock: the close raises it before it
  // reads the legs it closes, so a leg is either closed with them or refused.
  bool joined = carrier->editPaths([&](std::vector<relayPath>& list) {
    if (done.Fired()) return false;
    list.push_back(leg);
    return true;
  });
  if (!joined) return false;
  // The slot is bound only after the leg has joined, so a refused leg never occupies one in the
  // plan.
  if (auto p = carrier->plan()) plan::bindSlot(p.get(), dial.spec.isTCP, dial.spec.iface, dial.spec.slot, dial.spec.route);
  startReader(leg);
  if (carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(), "relay ", leg.isTCP ? "tcp" : "udp",
                                   " path joined entry=", leg.entry.String(), " iface=", leg.iface,
                                   " backup=", leg.backup ? "true" : "false");
  }
  reports.reportLegs();
  return true;
}

void vrnRelayConn::ensureSessionMtu(const runtime::Context& ctx) {
  if (!sess || !multipath || !carrier->metadata()) return;
  int next = sessionMtu(planner.get(), carrier->metadata().get(), pathsCopy());
  int current = vrnMtu.load();
  // The size only shrinks: with 1300 in use, 1250 is applied and 1350 ignored. 0 means none is set
  // yet, so the first value is taken.
  if (current > 0 && next >= current) return;
  // If the pipe refuses the size, vrnMtu keeps the old one, so it goes on matching what the pipe
  // uses.
  if (!sess->SetMtu(next)) return;
  if (carrier->logger()) carrier->logger()->InfoContext(ctx, "relay vrn mtu reduced ", current, "->", next);
  vrnMtu.store(next);
}

// Matches by id and leaves the connection open. The caller must close it, because the leg's reader
// waits for that.
void vrnRelayConn::dropPath(const relayPath& leg) {
  carrier->editPaths([&](std::vector<relayPath>& list) {
    std::erase_if(list, [&](const relayPath& l) { return l.id == leg.id; });
    return true;
  });
}

void vrnRelayConn::retirePath(const relayPath& leg) {
  // Out of the list first, so that new copies of the list do not contain a leg that is being
  // closed.
  dropPath(leg);
  closeDroppedPath(leg);
}

void vrnRelayConn::closeDroppedPath(const relayPath& leg) {
  stamps.forget(leg.id);
  if (leg.conn) (void)leg.conn->Close();
}

void vrnRelayConn::closePaths() {
  // A second caller waits until the first has finished and then does nothing, so no step in here
  // may call closePaths again.
  std::call_once(closeOnce_, [this] {
    Unregister u;
    {
      std::lock_guard lock(unregisterMu_);
      // Taken out under the lock but called after it is released, so the callback does not run
      // with the lock held.
      u = std::exchange(unregister_, nullptr);
    }
    if (u) u();
    done.Fire();
    reports.endReports();
    // closeFromRelay sets this flag before it comes here; a relay that ended the session itself
    // needs no notice and no drain.
    if (!relayEnded_.load()) {
      // One bound for the notices and the drain of the half-closed TCP legs.
      auto deadline = clock().Now() + kCloseNoticeWait;
      carrier->sender().sendClientCloseNotice(deadline);
      // Comes after the notices because it half-closes the TCP legs, and nothing can be written to
      // them afterwards.
      drainTCPLegs(deadline);
    }
    if (sess) (void)sess->Close();
    (void)carrier->Close();
    // Last, so the notices and the drain still had open connections.
    closeLegs(pathsCopy());
  });
}

void vrnRelayConn::closeFromRelay() {
  // A session already closing from this side stays marked as ended by the client, and endedByRelay
  // remains false.
  if (done.Fired()) return;
  if (relayEnded_.exchange(true)) return;  // a repeated notice: one line, one close
  if (carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(),
                                   "relay ended the session (game server closed it); closing the game connection");
  }
  closePaths();
}

}  // namespace velkor::protocol::vrn::client
