// Relay session start-up, late legs, leg readers, downlink delivery and the
// session's close with its notices.
#include "protocol/vrn/client/relay_session.h"

#include <algorithm>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/exceptions/exceptions.h"
#include "option/protocol.h"
#include "protocol/vrn/client/plan/plan.h"
#include "protocol/vrn/wire/sync_writer.h"
#include "runtime/task.h"
#include "transport/vrn/segment.h"
#include "protocol/vrn/flow/flow.h"

namespace velkor::protocol::vrn::client {

using flow::FlowOf;

namespace ex = common::exceptions;

namespace {

int64_t sessionNanos(runtime::Clock& clock) { return clock.Now().time_since_epoch().count(); }

bool payloadIs(const std::vector<uint8_t>& p, std::string_view tag) {
  return p.size() == tag.size() && std::memcmp(p.data(), tag.data(), tag.size()) == 0;
}

wire::LegWriter legWriterOf(const relayPath& leg) {
  return {leg.hops, leg.tcp.get(), leg.conn.get()};
}

// Closes every leg still coming on a late queue; runs until the queue closes.
void closeLateLegs(std::shared_ptr<plan::relayLegQueue> late, std::shared_ptr<plan::relayPlanner> planner) {
  if (!late) return;
  runtime::Go(
      [late, planner] {
        while (auto r = late->Recv()) {
          if (r->path && r->path->conn) (void)r->path->conn->Close();
        }
      },
      {.name = "relay-late-close", .stack_size = runtime::kSmallStack});
}

void closeLegs(const std::vector<relayPath>& legs) {
  for (const auto& l : legs)
    if (l.conn) (void)l.conn->Close();
}

}  // namespace

transport::vrn::PipeTuning pipeTuning(const option::VelkorProtocol* settings) {
  transport::vrn::PipeTuning t;
  if (settings != nullptr) {
    if (settings->IntervalMs) t.IntervalMs = int(std::min<uint32_t>(*settings->IntervalMs, 1000));
    if (settings->FastResend) t.FastResend = int(std::min<uint32_t>(*settings->FastResend, 100));
    if (settings->AckNoDelay) t.AckNoDelay = *settings->AckNoDelay;
    if (settings->NoDelay) t.NoDelay = *settings->NoDelay;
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

namespace {
int sessionMtu(plan::relayPlanner* planner, const InboundContext* md, const std::vector<relayPath>& legs) {
  std::vector<std::vector<Socksaddr>> pool;
  if (planner != nullptr && md != nullptr && md->RelayRoute) {
    for (const auto& r : planner->expandRelayRoutePool(md)) pool.push_back(plan::relayHops(r.get(), md));
  }
  auto shapes = legShapes(legs);
  return wire::vrnMtuForRelaySession(FlowOf(*md), shapes, pool);
}
}  // namespace

// Multipath's side: the planner, the tuning, the dial and the start-up.

std::shared_ptr<plan::entryMemory> Multipath::entryMemory() {
  std::lock_guard lock(dialMu_);
  if (!failed_) failed_ = std::make_shared<plan::entryMemory>();
  return failed_;
}

std::shared_ptr<plan::relayPlanner> Multipath::pipePlanner() {
  auto failed = entryMemory();
  std::lock_guard lock(dialMu_);
  if (planner_) return planner_;
  plan::relayPlanner::Options o;
  o.ctx = ctx_;
  o.coordinator = coordinator_;
  o.logger = logger_;
  o.failed = failed;
  o.clock = &clock_;
  std::weak_ptr<Multipath> self = weak_from_this();
  o.markGamingLeg = [self](std::shared_ptr<network::Conn> conn, const InboundContext& md) {
    auto m = self.lock();
    return m ? m->markGamingLeg(std::move(conn), &md) : conn;
  };
  o.selectionLabel = relaySelectionLabel;
  o.followRunningSession = [self](const InboundContext& md, plan::relaySessionPlan* p) {
    if (auto m = self.lock()) m->followRunningSession(md, p);
  };
  // The dial notes go to the planner itself, which the lambda must not own.
  auto holder = std::make_shared<std::weak_ptr<plan::relayPlanner>>();
  o.noteDialFailed = [holder](plan::entryCooldowns* carrier, const Error& err, const plan::relayPathSpec& spec) {
    if (auto p = holder->lock()) p->noteDialFailed(carrier, err, spec);
  };
  planner_ = std::make_shared<plan::relayPlanner>(o);
  *holder = planner_;
  return planner_;
}

transport::vrn::PipeTuning Multipath::clientPipeTuning() const {
  if (auto* p = adapter::OptionalOf(coordinator_).protocol_settings) {
    auto settings = p->GetProtocolSettings();
    return pipeTuning(settings.get());
  }
  return pipeTuning(nullptr);
}

Result<std::shared_ptr<vrnRelayConn>> Multipath::dialVrnRelay(const runtime::Context& ctx,
                                                              std::shared_ptr<InboundContext> metadata,
                                                              std::string_view network) {
  if (!network.empty()) metadata->Network = std::string(network);
  const bool slim = network == "udp";
  auto planner = pipePlanner();
  plan::relayOpenResult res = planner->openRelayPaths(ctx, *metadata, slim);
  if (res.err) {
    closeLegs(res.legs);
    closeLateLegs(res.late, planner);
    return res.err;
  }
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
  if (res.late) {
    auto late = res.late;
    runtime::Go([session, late, slim] { session->joinLateLegs(late, slim); },
                {.name = "relay-late-legs", .stack_size = runtime::kSmallStack});
  }
  return session;
}

std::shared_ptr<vrnRelayConn> Multipath::startVrnRelay(const runtime::Context& ctx,
                                                       std::shared_ptr<InboundContext> metadata,
                                                       std::string_view network, std::vector<relayPath> legs,
                                                       std::shared_ptr<relaySessionPlan> plan) {
  auto planner = pipePlanner();
  auto carrier = multipathCarrier::newMultipathCarrier(ctx, logger_, metadata, std::string(network), std::move(plan),
                                                       legs, coordinator_);
  const int mtu = sessionMtu(planner.get(), metadata.get(), legs);
  const uint32_t conv = pipeConversation(metadata->ConnectionID);
  auto tuning = clientPipeTuning();

  auto s = std::make_shared<vrnRelayConn>();
  s->carrier = carrier;
  s->multipath = shared_from_this();
  s->planner = planner;
  s->gameNetwork = std::string(network);
  s->openedAt = runtime::ClockFrom(ctx).Now();
  s->vrnMtu.store(mtu);
  s->link = std::make_shared<linkQuality>(transport::vrn::CurrentMs);
  // Set before any of the session's tasks runs; used once the start is done.
  std::weak_ptr<vrnRelayConn> weak = s;
  s->refresh = [weak](Ref<data::RelayRoute> route) {
    if (auto live = weak.lock()) live->refreshRelay(std::move(route));
  };
  carrier->setPaths(std::move(legs), [&s](const std::vector<relayPath>& now) { s->paths = now; });
  // The hooks are in place before the pipe exists: its send task reads them.
  s->installCarrierHooks();
  plan::entryCooldowns::Options co;
  co.coordinator = coordinator_;
  co.metadata = metadata;
  co.failed = carrier->failed;
  co.flaps = carrier->flaps;
  co.logger = logger_;
  co.ctx = ctx;
  co.clock = &clock_;
  carrier->cooldowns = std::make_unique<plan::entryCooldowns>(co);
  auto sess = transport::vrn::NewGamePipeSessionTuned(conv, carrier, mtu, tuning, true);
  if (network == "tcp") sess->SetStreamMode(true);
  s->sess = sess;
  s->startReaders();
  transport::vrn::PrimePipeSession(sess.get());
  auto [tcp, udp] = s->legCounts();
  if (logger_) logger_->InfoContext(ctx, "relay vrn primed tcp=", tcp, " udp=", udp);
  if (keepaliveOn()) {
    runtime::Go([s] { s->keepaliveLoop(); }, {.name = "relay-keepalive", .stack_size = runtime::kSmallStack});
  }
  s->refreshReady.store(true, std::memory_order_release);
  s->startRefreshCoalescer();
  auto unregister = registerRelayRouteRefresh(*metadata, s->refresh);
  {
    std::lock_guard lock(s->unregisterMu);
    s->unregister = std::move(unregister);
  }
  s->reportLegs();
  return s;
}

// The session.

vrnRelayConn::~vrnRelayConn() = default;

runtime::Clock& vrnRelayConn::clock() const { return runtime::ClockFrom(carrier->context()); }

std::vector<relayPath> vrnRelayConn::pathsCopy() const { return carrier->pathsCopy(); }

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
  std::weak_ptr<vrnRelayConn> weak = weak_from_this();
  carrierHooks& h = carrier->hooks;
  h.onPathWrite = [weak](uint64_t leg) {
    if (auto s = weak.lock()) s->markSend(leg);
  };
  h.onPathWriteFailed = [weak](uint64_t leg, const Error& err) {
    if (auto s = weak.lock()) s->pathWriteFailed(leg, err);
  };
  h.onNoPath = [weak] {
    if (auto s = weak.lock()) s->redialNoPath();
  };
  h.legWorking = [weak](uint64_t leg) {
    auto s = weak.lock();
    return s && s->legDelivering(leg, s->clock().Now());
  };
  h.takeLegChange = [weak](std::string_view iface) {
    auto s = weak.lock();
    return s && s->legGate.take(iface, s->clock().Now());
  };
  h.dialHeld = [weak] {
    auto s = weak.lock();
    return s && s->redials.wait(s->clock().Now()) > runtime::Duration::zero();
  };
  h.dialed = [weak] {
    if (auto s = weak.lock()) s->redials.dialed(s->clock().Now());
  };
  h.calmOtherIfaceCarries = [weak](std::string_view iface) {
    auto s = weak.lock();
    return s && s->calmOtherIfaceCarries(s->pathsCopy(), iface, s->clock().Now());
  };
  if (multipath) carrier->failed = multipath->entryMemory();
}

void vrnRelayConn::markRecv(uint64_t leg) {
  auto now = clock().Now();
  std::lock_guard lock(liveness.mu);
  liveness.lastRecv[leg] = now;
  liveness.seeded[leg] = true;
}

void vrnRelayConn::markRead(uint64_t leg) {
  auto now = clock().Now();
  lastLegRead.store(now.time_since_epoch().count());
  bool wasSeeded;
  {
    std::lock_guard lock(liveness.mu);
    liveness.lastRecv[leg] = now;
    wasSeeded = liveness.seeded.erase(leg) > 0;
    liveness.recvTotal++;
    liveness.sentAtRecv = liveness.sendTotal;
  }
  if (wasSeeded) legDelivered(leg);
}

void vrnRelayConn::markSend(uint64_t leg) {
  auto now = clock().Now();
  std::lock_guard lock(liveness.mu);
  liveness.lastSend[leg] = now;
  liveness.sendTotal++;
}

void vrnRelayConn::startReaders() {
  std::call_once(startOnce, [this] {
    for (const auto& leg : pathsCopy()) startReader(leg);
  });
}

void vrnRelayConn::startReader(const relayPath& leg) {
  std::shared_ptr<runtime::Signal> ended;
  {
    std::lock_guard lock(readerMu);
    if (!readerKeys.insert(leg.id).second) return;
    if (leg.isTCP) {
      ended = std::make_shared<runtime::Signal>();
      tcpReaderEnded[leg.id] = ended;
    }
  }
  markRecv(leg.id);
  {
    std::lock_guard lock(liveness.mu);
    liveness.legSince[leg.id] = clock().Now();
  }
  if (link) link->addLeg(leg.id, clock().Now());
  auto self = shared_from_this();
  runtime::Go(
      [self, leg, ended] {
        self->readPath(leg);
        if (self->link) self->link->dropLeg(leg.id);
        {
          std::lock_guard lock(self->readerMu);
          self->readerKeys.erase(leg.id);
          if (ended) self->tcpReaderEnded.erase(leg.id);
        }
        if (ended) ended->Fire();
      },
      {.name = "relay-leg-read", .stack_size = runtime::kSmallStack});
}

void vrnRelayConn::readPath(const relayPath& leg) {
  if (leg.isTCP) {
    readTCPPath(leg);
  } else {
    readUDPPath(leg);
  }
}

void vrnRelayConn::readUDPPath(const relayPath& leg) {
  if (!leg.conn) return;
  while (!done.Fired()) {
    // Sockets keep the system clock's deadlines.
    (void)leg.conn->SetReadDeadline(runtime::SystemClock().Now() + kLegReadDeadline);
    common::buf::BufferPtr buf = common::buf::NewSize(kLegReadBufferSize);
    io::IoResult r = leg.conn->Read(buf->FreeBytes());
    if (r.err && ex::IsTimeout(r.err)) {
      buf.Release();
      continue;
    }
    (void)leg.conn->SetReadDeadline(network::kNoDeadline);
    if (r.err) {
      buf.Release();
      legReadEnded(r.err, leg);
      return;
    }
    (void)buf->Extend(r.n);
    const auto raw = buf->Bytes();
    auto payload = readDownlink(leg.id, *buf);
    if (!payload.Ok()) answerChallenge(leg, raw, payload.Err());
    buf.Release();
    if (payload.Ok()) deliverDownlink(std::move(*payload), leg);
  }
}

void vrnRelayConn::readTCPPath(const relayPath& leg) {
  if (!leg.conn) return;
  (void)leg.conn->SetReadDeadline(network::kNoDeadline);
  // Reads on after the close until the relay's end or the leg's close: a
  // leg closed with data unread is reset, and the reset can lose the close
  // notice still on its way.
  for (;;) {
    auto frame = wire::readTCPRelayFrame(*leg.conn);
    if (!frame.Ok()) {
      legReadEnded(frame.Err(), leg);
      return;
    }
    common::buf::BufferPtr b = std::move(*frame);
    if (done.Fired()) {
      b.Release();
      continue;
    }
    const auto raw = b->Bytes();
    auto payload = readDownlink(leg.id, *b);
    if (!payload.Ok()) answerChallenge(leg, raw, payload.Err());
    b.Release();
    if (payload.Ok()) deliverDownlink(std::move(*payload), leg);
  }
}

Result<std::vector<uint8_t>> vrnRelayConn::readDownlink(uint64_t leg, common::buf::Buffer& packet) {
  auto key = wire::downlinkKey(FlowOf(*carrier->metadata()));
  if (!key.Ok()) return key.Err();
  auto parsed = wire::parseDownlinkRelayPacket(packet, carrier->dedup(), carrier->metadata()->ConnectionID, *key);
  if (!parsed.Ok()) return parsed.Err();
  // Only a packet that proves the session tells the leg is alive: anyone
  // who knows the connection id can send the rest.
  markRead(leg);
  // Every copy counts for the link statistics, duplicates included.
  if (link) link->observe(leg, parsed->payload, clock().Now(), parsed->packet_id);
  if (parsed->duplicate) return wire::ErrDuplicatePacket();
  return std::vector<uint8_t>(parsed->payload.begin(), parsed->payload.end());
}

void vrnRelayConn::answerChallenge(const relayPath& leg, std::span<const uint8_t> packet, const Error& failed) {
  if (!ex::Is(failed, wire::ErrInvalidTag()) || done.Fired()) return;
  auto key = wire::downlinkKey(FlowOf(*carrier->metadata()));
  if (!key.Ok()) return;
  auto token = wire::parseRelayChallenge(packet, carrier->metadata()->ConnectionID, *key);
  if (!token) return;
  const auto answer = wire::proofAnswer(*token);
  const Socksaddr destination = wire::relayPacketDestination(FlowOf(*carrier->metadata()), nullptr);
  (void)carrier->writeOnePath(destination, true, leg, common::uuid::NewV6(clock()), answer);
}

void vrnRelayConn::deliverDownlink(std::vector<uint8_t> payload, const relayPath& leg) {
  if (done.Fired()) return;
  if (payloadIs(payload, kCloseNotice)) {
    auto self = shared_from_this();
    runtime::Go([self] { self->closeFromRelay(); }, {.name = "relay-ended", .stack_size = runtime::kSmallStack});
    return;
  }
  if (payload.size() == kLegListAck.size() + 4 &&
      std::memcmp(payload.data(), kLegListAck.data(), kLegListAck.size()) == 0) {
    const uint8_t* g = payload.data() + kLegListAck.size();
    wire::noteLegListAck(legList, uint32_t(g[0]) << 24 | uint32_t(g[1]) << 16 | uint32_t(g[2]) << 8 | uint32_t(g[3]));
    return;
  }
  if (!pathActive(leg)) return;
  lastDownlink.store(sessionNanos(clock()));
  carrier->deliver(payload);
}

bool vrnRelayConn::pathActive(const relayPath& leg) const {
  std::shared_lock lock(carrier->pathMu());
  for (const auto& l : paths)
    if (l.id == leg.id) return true;
  return false;
}

void vrnRelayConn::dropPath(const relayPath& leg) {
  carrier->editPaths([&](std::vector<relayPath>& list) {
    std::erase_if(list, [&](const relayPath& l) { return l.id == leg.id; });
    paths = list;
    return true;
  });
}

void vrnRelayConn::closePaths() {
  std::call_once(closeOnce, [this] {
    Unregister u;
    {
      std::lock_guard lock(unregisterMu);
      u = std::exchange(unregister, nullptr);
    }
    if (u) u();
    done.Fire();
    endReports();
    if (!relayEnded.load()) {
      // One bound for the notices and the drain of the half-closed TCP legs.
      auto deadline = clock().Now() + kCloseNoticeWait;
      carrier->sendClientCloseNotice(deadline);
      drainTCPLegs(deadline);
    }
    if (sess) (void)sess->Close();
    (void)carrier->Close();
    closeLegs(pathsCopy());
  });
}

void vrnRelayConn::drainTCPLegs(runtime::MonoTime deadline) {
  std::vector<std::shared_ptr<runtime::Signal>> readers;
  {
    std::shared_lock list(carrier->pathMu());
    std::lock_guard lock(readerMu);
    for (const auto& l : paths) {
      if (!l.isTCP) continue;
      if (auto it = tcpReaderEnded.find(l.id); it != tcpReaderEnded.end()) readers.push_back(it->second);
    }
  }
  for (const auto& r : readers)
    if (!waitUntil(clock(), *r, deadline)) return;
}

void vrnRelayConn::closeFromRelay() {
  if (done.Fired()) return;
  if (relayEnded.exchange(true)) return;  // a repeated notice: one line, one close
  if (carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(),
                                   "relay ended the session (game server closed it); closing the game connection");
  }
  closePaths();
}

void vrnRelayConn::joinLateLegs(std::shared_ptr<plan::relayLegQueue> late, bool slimSession) {
  if (!late) return;
  while (auto r = late->Recv()) {
    if (r->err || !r->path) {
      if (planner && r->err) planner->logLegDialFailed(carrier->context(), r->err, r->spec);
      continue;
    }
    if (!slimSession && attachLatePath(*r)) continue;
    if (r->path->conn) (void)r->path->conn->Close();
  }
}

bool vrnRelayConn::attachLatePath(const plan::relayLegDial& dial) {
  if (done.Fired() || !dial.path) return false;
  const relayPath& leg = *dial.path;
  if (leg.isTCP) {
    if (Error err = wire::writeTCPPathAuth(FlowOf(*carrier->metadata()), carrier->gameNetwork(), legWriterOf(leg))) {
      return false;
    }
  }
  // done is tested again under the path lock: the close raises it before it
  // reads the legs it closes, so a leg is either closed with them or refused.
  bool joined = carrier->editPaths([&](std::vector<relayPath>& list) {
    if (done.Fired()) return false;
    list.push_back(leg);
    paths = list;
    return true;
  });
  if (!joined) return false;
  if (auto p = carrier->plan()) plan::bindSlot(p.get(), dial.spec.isTCP, dial.spec.iface, dial.spec.slot, dial.spec.route);
  startReader(leg);
  if (carrier->logger()) {
    carrier->logger()->InfoContext(carrier->context(), "relay ", leg.isTCP ? "tcp" : "udp",
                                   " path joined entry=", leg.entry.String(), " iface=", leg.iface,
                                   " backup=", leg.backup ? "true" : "false");
  }
  reportLegs();
  return true;
}

void vrnRelayConn::ensureSessionMtu(const runtime::Context& ctx) {
  if (!sess || !multipath || !carrier->metadata()) return;
  int next = sessionMtu(planner.get(), carrier->metadata().get(), pathsCopy());
  int current = vrnMtu.load();
  if (current > 0 && next >= current) return;
  if (!sess->SetMtu(next)) return;
  if (carrier->logger()) carrier->logger()->InfoContext(ctx, "relay vrn mtu reduced ", current, "->", next);
  vrnMtu.store(next);
}

}  // namespace velkor::protocol::vrn::client
