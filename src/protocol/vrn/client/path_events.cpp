// Relay path events, the refresh coalescer and the end of a leg's reader.
//
// The coalescer is one task per session: a signal on refreshCh (room for
// one) starts a 500 ms wait that every further signal restarts; when it runs
// out, the session's refresh runs on this task, so coalesced refreshes never
// overlap. A signal that comes while a refresh runs waits in refreshCh and
// starts the next wait.
#include <shared_mutex>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/leg_errors.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace velkor::protocol::vrn::client {

namespace ex = common::exceptions;

void vrnRelayConn::emitRelayPathEvent(std::string_view kind, const relayPath& leg) {
  adapter::Coordinator* coordinator = carrier->coordinator();
  if (coordinator == nullptr) return;
  adapter::RelayPathEvent e;
  e.Kind = std::string(kind);
  e.Entry = leg.entry.String();
  e.Iface = leg.iface;
  e.IsTCP = leg.isTCP;
  e.Timestamp.time = clock().Wall();
  if (const auto& md = carrier->metadata()) {
    e.Destination = md->Destination.String();
    if (!md->ConnectionID.IsZero()) e.ConnUUID = md->ConnectionID.String();
    if (md->Profile) e.ProfileID = md->Profile->id();
    if (md->Node) e.RouteTag = coordinator->RelayRouteStoreTag(md->Node->id(), md->Destination, md->Network);
  }
  coordinator->NotifyRelayPathEvent(std::move(e));
}

void vrnRelayConn::startRefreshCoalescer() {
  std::call_once(refreshOnce, [this] {
    coalescing.store(true, std::memory_order_release);
    auto self = shared_from_this();
    runtime::Go([self] { self->coalesceRefreshes(); },
                {.name = "relay-refresh", .stack_size = runtime::kSmallStack});
  });
}

void vrnRelayConn::scheduleRefresh() {
  if (done.Fired()) return;
  refreshRequests.fetch_add(1);
  if (!coalescing.load(std::memory_order_acquire)) return;  // no queue yet: the request is lost
  int signal = 1;
  (void)refreshCh.TrySend(signal);
}

void vrnRelayConn::coalesceRefreshes() {
  runtime::Clock& c = clock();
  for (;;) {
    {
      std::optional<int> got;
      runtime::SignalCase ended(done);
      runtime::RecvCase<int> signalled(refreshCh, got);
      if (runtime::Select({&ended, &signalled}) != 1 || done.Fired()) return;
    }
    // Each signal restarts the wait.
    for (;;) {
      auto timer = runtime::Timer::New(c, kRefreshCoalesce);
      coalescerSignals.fetch_add(1);
      std::optional<int> got;
      std::optional<runtime::MonoTime> fired;
      runtime::SignalCase ended(done);
      runtime::RecvCase<int> again(refreshCh, got);
      runtime::RecvCase<runtime::MonoTime> expired(timer->C(), fired);
      const int chosen = runtime::Select({&ended, &again, &expired});
      if (chosen != 2) (void)timer->Stop();
      if (chosen <= 0 || done.Fired()) return;
      if (chosen == 2) break;
    }
    if (refreshSet()) refresh(nullptr);
    refreshesRun.fetch_add(1);
  }
}

void vrnRelayConn::legReadEnded(const Error& err, const relayPath& leg) {
  // An ended session closes its legs itself.
  if (done.Fired()) return;
  Error cause = err;
  if (leg.isTCP && leg.tcp) {
    // A failed write is what ended the leg; the writer's own close is not.
    Error written = leg.tcp->err();
    if (written && !ex::Is(written, wire::ErrTCPCarrierClosed())) cause = written;
  }
  const bool localClose = cause && plan::isLocalClosedRelayError(cause);
  if (carrier->logger()) {
    carrier->logger()->DebugContext(carrier->context(), "relay ", leg.isTCP ? "tcp" : "udp",
                                    " path read ended entry=", leg.entry.String(), " iface=", leg.iface,
                                    " err=", cause.Text());
  }
  (void)noteLegDeath(cause, leg);
  if (!leg.backup && tryPromoteBackup(leg)) return;
  const bool listed = pathActive(leg);
  const bool others = hasOtherActivePath(leg);
  // Retired whole: leg ids never come back, so stamps left behind would
  // only pile up.
  retirePath(leg);
  if (!listed || localClose) return;
  if (others) {
    scheduleRefreshSpread();
  } else {
    scheduleRefresh();
  }
}

}  // namespace velkor::protocol::vrn::client
