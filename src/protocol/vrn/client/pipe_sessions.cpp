// The pipe modes' side of Multipath: the planner the legs open with, the
// entry memory, the registry of running sessions' routes, the dial and the
// start-up of a relay session (the carrier, the pipe, the hooks), and the
// stream and packet connections the router gets over it.
#include <algorithm>

#include "common/bufio/extended.h"
#include "common/exceptions/exceptions.h"
#include "data/records.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/client/relay_session.h"
#include "protocol/vrn/client/shared_routes.h"
#include "protocol/vrn/flow/flow.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/task.h"
#include "transport/vrn/segment.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace ex = common::exceptions;

namespace {

// Closes every leg still coming on a late queue; runs until the queue closes.
void closeLateLegs(std::shared_ptr<plan::relayLegQueue> late, std::shared_ptr<plan::relayPlanner> planner) {
  // The task holds the planner as well as the queue, so the planner lives at least until the last
  // late leg has been drained. A null queue means no leg is still coming, and no task is started.
  if (!late) return;
  runtime::Go(
      [late, planner] {
        while (auto r = late->Recv()) {
          if (r->path && r->path->conn) (void)r->path->conn->Close();
        }
      },
      {.name = "relay-late-close", .stack_size = runtime::kSmallStack});
}

}  // namespace

pipeSessions::pipeSessions(Multipath& owner) : owner_(owner) {}

// Created on first use under mu_, so that everyone who asks for it shares one memory, even when
// the first two callers arrive together.
std::shared_ptr<plan::entryMemory> pipeSessions::entryMemory() {
  std::lock_guard lock(mu_);
  if (!failed_) failed_ = std::make_shared<plan::entryMemory>();
  return failed_;
}

std::shared_ptr<plan::relayPlanner> pipeSessions::pipePlanner() {
  // Fetched before mu_ is locked here, because entryMemory() locks mu_ itself.
  auto failed = entryMemory();
  std::lock_guard lock(mu_);
  if (planner_) return planner_;
  plan::relayPlanner::Options o;
  o.ctx = owner_.context();
  o.coordinator = owner_.sharedCoordinator();
  o.logger = owner_.logger();
  o.failed = failed;
  o.clock = &owner_.clock();
  // The planner ends up in planner_, and the Multipath reaches this object through pipes(). Strong
  // pointers in the callbacks would let the Multipath keep itself alive, so they hold a weak one
  // and fall back when it is gone: a leg is returned unmarked, a plan is left unchanged.
  std::weak_ptr<Multipath> self = owner_.weak_from_this();
  o.markGamingLeg = [self](std::shared_ptr<network::Conn> conn, const InboundContext& md) {
    auto m = self.lock();
    return m ? m->markGamingLeg(std::move(conn), &md) : conn;
  };
  o.selectionLabel = relaySelectionLabel;
  // This hook reaches running() and pipePlanner(), which both lock mu_, so the planner must not be
  // asked to run it while mu_ is held.
  o.followRunningSession = [self](const InboundContext& md, plan::relaySessionPlan* p) {
    if (auto m = self.lock()) m->pipes().followRunningSession(md, p);
  };
  // The dial notes go to the planner itself, which the lambda must not own.
  auto holder = std::make_shared<std::weak_ptr<plan::relayPlanner>>();
  o.noteDialFailed = [holder](plan::entryCooldowns* carrier, const Error& err, const plan::relayPathSpec& spec) {
    if (auto p = holder->lock()) p->opening().noteDialFailed(carrier, err, spec);
  };
  // The options go in while the holder is still empty. Copies of the callback share the one
  // holder, so filling it afterwards reaches them all; a dial failure noted before that would be
  // dropped.
  planner_ = std::make_shared<plan::relayPlanner>(o);
  *holder = planner_;
  return planner_;
}

// Settings are read afresh for each session, so a change affects later sessions only. The local
// keeps the settings object alive while pipeTuning reads the raw pointer; without a settings
// provider the tuning is derived from null.
transport::vrn::PipeTuning pipeSessions::clientPipeTuning() const {
  if (auto* p = adapter::OptionalOf(owner_.sharedCoordinator()).protocol_settings) {
    auto settings = p->GetProtocolSettings();
    return pipeTuning(settings.get());
  }
  return pipeTuning(nullptr);
}

// Opens the legs, writes the authentication on the TCP ones, starts the session over them and lets
// late legs join it afterwards. On an error, both the legs already open and those still being
// dialed have to be closed, since no session will own them.
Result<std::shared_ptr<vrnRelayConn>> pipeSessions::dialVrnRelay(const runtime::Context& ctx,
                                                                 std::shared_ptr<InboundContext> metadata,
                                                                 std::string_view network) {
  // This writes to the caller's shared metadata and comes before the planner reads it; an empty
  // name leaves the old value.
  if (!network.empty()) metadata->Network = std::string(network);
  const bool slim = network == "udp";
  auto planner = pipePlanner();
  plan::relayOpenResult res = planner->opening().openRelayPaths(ctx, *metadata, slim);
  // An error does not mean that nothing was opened: the result can still carry open legs and a
  // queue of late ones.
  if (res.err) {
    closeLegs(res.legs);
    closeLateLegs(res.late, planner);
    return res.err;
  }
  // The authentication must be on a TCP leg before the session gets it, because pipe traffic
  // written first would take its place at the head of the stream. UDP legs are passed over.
  for (const auto& leg : res.legs) {
    if (!leg.isTCP) continue;
    if (Error err = wire::writeTCPPathAuth(FlowOf(*metadata), network, legWriterOf(leg))) {
      // Nothing of a session that never started stays open.
      closeLegs(res.legs);
      closeLateLegs(res.late, planner);
      return err;
    }
  }
  auto session = startVrnRelay(ctx, metadata, network, std::move(res.legs), std::move(res.plan));
  session->planner = planner;
  session->slim.store(slim);
  // The slim flag is stored before this task starts. The task holds the session, so it stays alive
  // until joining ends even if the caller drops it.
  if (res.late) {
    auto late = res.late;
    runtime::Go([session, late, slim] { session->joinLateLegs(late, slim); },
                {.name = "relay-late-legs", .stack_size = runtime::kSmallStack});
  }
  return session;
}

// Builds a running session from opened legs. The order matters: carrier and callbacks first, then
// paths, hooks and cool-downs, then the pipe, the readers and the priming, and only at the end the
// route refresh that outside code can trigger.
std::shared_ptr<vrnRelayConn> pipeSessions::startVrnRelay(const runtime::Context& ctx,
                                                          std::shared_ptr<InboundContext> metadata,
                                                          std::string_view network, std::vector<relayPath> legs,
                                                          std::shared_ptr<relaySessionPlan> plan) {
  auto planner = pipePlanner();
  auto carrier = multipathCarrier::newMultipathCarrier(ctx, owner_.logger(), metadata, std::string(network), std::move(plan),
                                                       legs, owner_.sharedCoordinator());
  // Worked out while legs still holds the paths; setPaths moves them away further down.
  const int mtu = sessionMtu(planner.get(), metadata.get(), legs);
  const uint32_t conv = pipeConversation(metadata->ConnectionID);
  auto tuning = clientPipeTuning();

  auto s = std::make_shared<vrnRelayConn>();
  s->carrier = carrier;
  // The session keeps the Multipath alive by this strong pointer.
  s->multipath = owner_.shared_from_this();
  s->planner = planner;
  s->gameNetwork = std::string(network);
  s->openedAt = runtime::ClockFrom(ctx).Now();
  s->vrnMtu.store(mtu);
  s->link = std::make_shared<linkQuality>(transport::vrn::CurrentMs);
  // Set before any of the session's tasks runs; used once the start is done.
  std::weak_ptr<vrnRelayConn> weak = s;
  // The callback is stored in the session itself and later registered with the owner. Holding the
  // session strongly would form a cycle and it would never be freed; once the session is gone, a
  // refresh does nothing.
  s->refresh = [weak](Ref<data::RelayRoute> route) {
    if (auto live = weak.lock()) live->refresher.refreshRelay(std::move(route));
  };
  carrier->setPaths(std::move(legs));
  // The hooks are in place before the pipe exists: its send task reads them.
  s->installCarrierHooks();
  plan::entryCooldowns::Options co;
  co.coordinator = owner_.sharedCoordinator();
  co.metadata = metadata;
  // These two come from the carrier, so the carrier has to exist before its cool-downs can be set
  // up.
  co.failed = carrier->failed;
  co.flaps = carrier->flaps;
  co.logger = owner_.logger();
  co.ctx = ctx;
  co.clock = &owner_.clock();
  carrier->cooldowns = std::make_unique<plan::entryCooldowns>(co);
  auto sess = transport::vrn::NewGamePipeSessionTuned(conv, carrier, mtu, tuning, true);
  // Only "tcp" switches the pipe to stream mode; for other networks the session stays in the mode
  // it was created with. It is set before the readers start and the pipe is primed.
  if (network == "tcp") sess->SetStreamMode(true);
  s->sess = sess;
  // The readers start once paths, cool-downs and sess are in place, so none of these is still
  // unset when a leg delivers its first data.
  s->startReaders();
  transport::vrn::PrimePipeSession(sess.get());
  auto [tcp, udp] = s->legCounts();
  if (const auto& logger = owner_.logger()) logger->InfoContext(ctx, "relay vrn primed tcp=", tcp, " udp=", udp);
  if (keepaliveOn()) {
    // The task holds the session strongly, so the session cannot be freed before keepaliveLoop
    // returns.
    runtime::Go([s] { s->keepalive.keepaliveLoop(); }, {.name = "relay-keepalive", .stack_size = runtime::kSmallStack});
  }
  // The release store publishes everything written above: a task that reads true with acquire
  // order sees the finished session. The refresh callback is registered only after this, so a
  // refresh from there cannot come before the flag.
  s->refreshReady.store(true, std::memory_order_release);
  s->refreshes.startRefreshCoalescer();
  auto unregister = owner_.registerRelayRouteRefresh(*metadata, s->refresh);
  {
    // Readers and the keepalive may already be running at this point, so the field is written
    // under its lock.
    std::lock_guard lock(s->unregisterMu_);
    s->unregister_ = std::move(unregister);
  }
  s->reports.reportLegs();
  return s;
}

Result<std::shared_ptr<network::Conn>> pipeSessions::dialVrnStreamConn(const runtime::Context& ctx,
                                                                       std::shared_ptr<InboundContext> metadata) {
  auto session = dialVrnRelay(ctx, metadata, "tcp");
  if (!session.Ok()) return session.Err();
  // The counts are those of this moment; legs still on the late queue may join after the line is
  // logged.
  auto [tcp, udp] = (*session)->legCounts();
  owner_.logRelayMode(ctx, metadata.get(), relayModeWord(tcp, udp), tcp, udp, (*session)->vrnMtu.load());
  return std::shared_ptr<network::Conn>(std::make_shared<vrnStreamConn>(*session));
}

// Besides the relay session this opens a direct UDP connection to the destination, and the
// returned packet connection gets both. If the direct dial fails, the whole call fails.
Result<std::shared_ptr<network::NetPacketConn>> pipeSessions::dialVrnPacketConn(const runtime::Context& ctx,
                                                                                std::shared_ptr<InboundContext> metadata) {
  auto session = dialVrnRelay(ctx, metadata, "udp");
  if (!session.Ok()) return session.Err();
  LegDialerOptions o;
  // The direct connection is tied to the default interface only when the profile lacks the
  // multipath flag and its state names such an interface; otherwise iface stays empty.
  if (metadata->Profile && (metadata->Profile->flags() & data::PROFILE_MULTIPATH) == 0 && metadata->ProfileState &&
      metadata->ProfileState->has_default_interface()) {
    o.iface = metadata->ProfileState->default_interface();
  }
  // Only a starting value, as Result needs one; both branches below replace it.
  Result<std::shared_ptr<network::Conn>> upstream = ex::New("no dialer");
  auto dialer = owner_.newDialer(o);
  if (dialer.Ok()) {
    upstream = (*dialer)->DialContext(ctx, "udp", metadata->Destination);
  } else {
    upstream = dialer.Err();
  }
  // The session is already running with tasks that hold it, so dropping the pointer would not end
  // it; its paths have to be closed.
  if (!upstream.Ok()) {
    (*session)->closePaths();
    return upstream.Err();
  }
  auto [tcp, udp] = (*session)->legCounts();
  owner_.logRelayMode(ctx, metadata.get(), relayModeWord(tcp, udp), tcp, udp, (*session)->vrnMtu.load());
  std::shared_ptr<network::Conn> up = *upstream;
  if (!dynamic_cast<network::ExtendedConn*>(up.get())) up = common::bufio::NewExtendedConn(up);
  Socksaddr remote = up->RemoteAddr();
  Socksaddr reply = replyDestination(metadata.get(), &remote);
  return std::shared_ptr<network::NetPacketConn>(std::make_shared<vrnPacketConn>(*session, up, reply));
}

// The reference stays valid after the lock is released because running_ is set once here and then
// kept.
runningSessions& pipeSessions::running() {
  std::lock_guard lock(mu_);
  if (!running_) running_ = std::make_shared<runningSessions>();
  return *running_;
}

// Lets a new session start on the routes a running session with the same id already uses, by
// writing them into the plan p. Without an id, or with no such session, the plan stays as it was.
void pipeSessions::followRunningSession(const InboundContext& md, plan::relaySessionPlan* p) {
  auto id = sharedRoutesOf(&md, p);
  if (!id) return;
  sharedRouteMap routes = running().oldest(owner_.clock().Now(), *id);
  if (routes.empty()) return;
  std::vector<std::pair<plan::relaySlotKey, std::string>> keys(routes.begin(), routes.end());
  // Gives the keys a fixed order: by interface, then UDP before TCP, then slot. For example
  // wlan0/tcp/0, eth0/tcp/1, eth0/udp/0 become eth0/udp/0, eth0/tcp/1, wlan0/tcp/0.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (a.first.iface != b.first.iface) return a.first.iface < b.first.iface;
    if (a.first.isTCP != b.first.isTCP) return !a.first.isTCP;
    return a.first.slot < b.first.slot;
  });
  auto planner = pipePlanner();
  const plan::RouteList pool = planner->expandRelayRoutePool(&md);
  int followed = 0;
  for (const auto& [k, key] : keys) {
    // A normal slot is followed only if the new plan has that many legs there: with two UDP legs
    // on eth0, slots 0 and 1 pass and slot 2 is skipped. An interface missing from the counts has
    // zero legs, so it passes none. The standby slot lies outside these counts.
    if (k.slot != plan::kStandbySlot) {
      const auto& counts = k.isTCP ? p->perIfaceTCP : p->perIfaceUDP;
      auto c = counts.find(k.iface);
      if (k.slot >= (c == counts.end() ? 0 : c->second)) continue;
    }
    // The running session may use a route that is no longer usable on this interface, so the key
    // has to match one from the current pool.
    plan::RouteList usable = planner->routesOnIface(&md, k.iface, pool);
    bool found = std::any_of(usable.begin(), usable.end(),
                             [&](const plan::RouteRef& r) { return plan::nodeRoutePathKey(r) == key; });
    if (!found) continue;
    plan::follow(p, k.isTCP, k.iface, k.slot, key);
    followed++;
  }
  if (const auto& logger = owner_.logger(); followed > 0 && logger) {
    logger->DebugContext(owner_.context(), "relay new connection starts on a running one's routes legs=", followed);
  }
}

}  // namespace velkor::protocol::vrn::client
