// Relay path events and the end of a leg's reader.
#include <shared_mutex>

#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/leg_errors.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/task.h"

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
    refreshes.scheduleRefreshSpread();
  } else {
    refreshes.scheduleRefresh();
  }
}

}  // namespace velkor::protocol::vrn::client
