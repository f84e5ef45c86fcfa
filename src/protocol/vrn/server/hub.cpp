#include "protocol/vrn/server/hub.h"

#include <cstring>

#include "common/exceptions/exceptions.h"
#include "common/metadata/serializer.h"
#include "log/id.h"
#include "protocol/vrn/server/legs.h"
#include "protocol/vrn/wire/leglist.h"
#include "protocol/vrn/wire/wire.h"
#include "runtime/task.h"

namespace velkor::protocol::vrn::server {

namespace buf = common::buf;
namespace exceptions = common::exceptions;
using transport::vrn::UDPSession;

namespace {

bool isCloseNotice(std::span<const uint8_t> p) {
  return p.size() == kCloseNotice.size() && std::memcmp(p.data(), kCloseNotice.data(), p.size()) == 0;
}

bool isStandbyProbe(std::span<const uint8_t> p) {
  if (p.size() != kStandbyProbeLen) return false;
  for (uint8_t b : p) {
    if (b != 0) return false;
  }
  return true;
}

bool hasPrefix(std::span<const uint8_t> p, std::string_view prefix) {
  return p.size() >= prefix.size() && std::memcmp(p.data(), prefix.data(), prefix.size()) == 0;
}

uint32_t readLE32(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

buf::BufferPtr copyOf(std::span<const uint8_t> bytes) {
  auto b = buf::NewSize(bytes.size());
  (void)b->Write(bytes);
  return b;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// Sessions are routed, and close notices sent, on a few threads that come
// and go with the work, not a thread each: a stalled dial still holds up no
// other session. Never destroyed, as their jobs may outlive any hub.
runtime::Workers& RouteWorkers() {
  static auto* w = new runtime::Workers({.name = "vrn-route", .stack_size = runtime::kSmallStack});
  return *w;
}
runtime::Workers& NoticeWorkers() {
  static auto* w = new runtime::Workers({.name = "vrn-close-notice", .stack_size = runtime::kSmallStack});
  return *w;
}

}  // namespace


// ---- the in-memory packet connection ----

injectPacketConn::injectPacketConn(Output out) : out_(std::move(out)) {}

void injectPacketConn::feedTo(Sink sink) {
  sink_ = std::move(sink);
  std::list<buf::BufferPtr> before;
  {
    std::lock_guard lock(mu_);
    before.swap(queue_);
  }
  for (auto& b : before) {
    if (closed_.Fired()) break;
    sink_(b->Bytes());
  }
  feeding_.store(true, std::memory_order_release);
}

bool injectPacketConn::deliver(std::span<const uint8_t> segment) {
  if (closed_.Fired()) return false;
  if (feeding_.load(std::memory_order_acquire)) {
    sink_(segment);
    return true;
  }
  auto b = copyOf(segment);
  {
    std::lock_guard lock(mu_);
    // The newest segments matter most to a game: the oldest make room.
    while (queue_.size() >= kInjectQueue) queue_.pop_front();
    queue_.push_back(std::move(b));
  }
  wake_.Notify();
  return true;
}

size_t injectPacketConn::queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Result<Socksaddr> injectPacketConn::ReadPacket(buf::Buffer& buffer) {
  runtime::Chan<bool>& wake = wake_.Get();
  for (;;) {
    if (closed_.Fired()) return exceptions::ErrClosedPipe();
    buf::BufferPtr got;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        got = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (got) {
      auto bytes = got->Bytes();
      size_t n = std::min(bytes.size(), buffer.FreeLen());
      (void)buffer.Write(bytes.first(n));
      return transport::vrn::PipeAddr();
    }
    std::optional<bool> woke;
    runtime::RecvCase woken(wake, woke);
    runtime::SignalCase closed(closed_);
    (void)runtime::Select({&woken, &closed});
  }
}

Error injectPacketConn::WritePacket(buf::BufferPtr buffer, const Socksaddr&) {
  return out_(buffer->Bytes());
}

Error injectPacketConn::Close() {
  closed_.Fire();
  return {};
}

// ---- upstream views ----

common::io::IoResult vrnUpstreamConn::Write(common::io::ConstBytes b) {
  if (writeClosed_.load()) return {0, exceptions::ErrNetClosed()};
  return sess_->Write(b);
}

Error vrnUpstreamConn::CloseWrite() {
  writeClosed_.store(true);
  return {};
}

Result<Socksaddr> vrnUpstreamPacketConn::ReadPacket(buf::Buffer& buffer) {
  auto r = sess_->Read(buffer.FreeBytes());
  if (!r.Ok()) return r.err;
  buffer.Truncate(buffer.Len() + r.n);
  return destination_;
}

Error vrnUpstreamPacketConn::WritePacket(buf::BufferPtr buffer, const Socksaddr&) {
  if (takenOver_.load(std::memory_order_acquire)) {
    // The shared task that writes here serves every flow: a full window drops.
    return sess_->TryWrite(buffer->Bytes());
  }
  auto r = sess_->Write(buffer->Bytes());
  return r.err;
}

bool vrnUpstreamPacketConn::TakeOverReads(std::shared_ptr<common::network::UDPHandlerEx> handler,
                                          std::function<void()> on_closed) {
  if (!handler || takenOver_.exchange(true)) return false;
  sess_->TakeOverMessages(
      [handler = std::move(handler), from = destination_](buf::BufferPtr b) { handler->NewPacketEx(std::move(b), from); },
      std::move(on_closed));
  return true;
}

// ---- sessions ----

bool vrnHub::vrnServerSession::closeOnceNow() {
  if (closing.exchange(true)) return false;
  (void)sess->Close();
  (void)carrier->Close();
  return true;
}

std::shared_ptr<vrnHub::vrnServerSession> vrnHub::find(const UUID& connection) {
  sessionPart& part = partOf(connection.bytes);
  std::shared_lock lock(part.mu);
  auto it = part.map.find(connection.bytes);
  return it == part.map.end() ? nullptr : it->second;
}

std::shared_ptr<vrnHub::vrnServerSession> vrnHub::take(const UUID& connection, const vrnServerSession* only) {
  sessionPart& part = partOf(connection.bytes);
  std::unique_lock lock(part.mu);
  auto it = part.map.find(connection.bytes);
  if (it == part.map.end() || (only && it->second.get() != only)) return nullptr;
  it->second->gone.store(true, std::memory_order_release);
  auto s = std::move(it->second);
  part.map.erase(it);
  return s;
}

bool vrnHub::hasActiveSession(const UUID& connection) { return find(connection) != nullptr; }

std::shared_ptr<UDPSession> vrnHub::pipeForTest(const UUID& connection) {
  auto s = find(connection);
  return s ? s->sess : nullptr;
}

bool vrnHub::FeedPacket(const Socksaddr& destination, const std::string& game_network, const UUID& connection,
                        const UUID& user, std::span<const uint8_t> payload, const Socksaddr& source,
                        std::weak_ptr<void>* pipe) {
  auto owner = holdOwner();
  if (!owner) return false;
  if (isCloseNotice(payload)) {
    if (auto s = find(connection); s && s->owner == user) endByClient(connection);
    return true;
  }
  if (pipe != nullptr) {
    // Only this hub's sessions are left there.
    auto held = std::static_pointer_cast<vrnServerSession>(pipe->lock());
    if (held && held->connUUID == connection && held->owner == user &&
        !held->gone.load(std::memory_order_acquire)) {
      held->feed(payload);
      return true;
    }
  }
  if (auto s = find(connection)) {
    // Another user's packet never reaches the session (the intake drops it first).
    if (s->owner == user) {
      s->feed(payload);
      if (pipe != nullptr) *pipe = s;
    }
    return true;
  }
  if (payload.size() <= 3) return false;
  if (readLE32(payload.data()) != conversationOf(connection)) return false;
  if (answerEnded(connection)) return true;
  auto network = host_.intake->resolveGameNetwork(destination, game_network, connection);
  ensureSession(destination, network, connection, user, false, source);
  // The segment that made the session is that session's, even when its
  // routing failed already: it is never relayed plainly.
  if (auto s = find(connection)) {
    s->feed(payload);
    if (pipe != nullptr && s->owner == user) *pipe = s;
  }
  return true;
}

transport::vrn::PipeTuning vrnHub::tuningFor(const UUID& user) {
  transport::vrn::PipeTuning t;
  auto u = host_.users ? host_.users->GetUser(user) : nullptr;
  if (!u || !u->protocol) return t;
  const auto& p = *u->protocol;
  // Clamped by Apply.
  if (p.IntervalMs) t.IntervalMs = int(std::min<uint32_t>(*p.IntervalMs, 1000));
  if (p.FastResend) t.FastResend = int(std::min<uint32_t>(*p.FastResend, 100));
  if (p.AckNoDelay) t.AckNoDelay = *p.AckNoDelay;
  if (p.NoDelay) t.NoDelay = *p.NoDelay;
  if (p.Window) t.Window = int(std::min<uint32_t>(*p.Window, 65536));
  return t;
}

void vrnHub::ensureSession(const Socksaddr& destination, const std::string& game_network, const UUID& connection,
                           const UUID& user, bool over_tcp, const Socksaddr& source) {
  auto owner = holdOwner();
  if (!owner) return;
  std::shared_ptr<vrnServerSession> entry;
  std::string network;
  runtime::Context ctx;
  {
    std::unique_lock lock(createMu_);
    if (find(connection)) return;
    std::shared_ptr<void> quota;
    if (host_.admitSession && !(quota = host_.admitSession(user))) {
      lock.unlock();
      // Refused: the client hears it at once, not at its own time-out, and
      // the connection's later segments are answered as an ended session's.
      markEnded(destination, connection);
      return;
    }
    bool tcp = over_tcp || routeSessionHasTCPCarrier(connection);
    network = host_.intake->resolveGameNetwork(destination, game_network, connection);
    ctx = log::ContextWithNewID(host_.ctx);
    if (host_.destinationContext) ctx = host_.destinationContext(ctx, source);
    // The session runs on its connection's loop (the one that read its first
    // packet; a carrier's start, one by its conversation), and so does its
    // socket to the game.
    const uint32_t conv = conversationOf(connection);
    common::ioloop::Loop* loop = nullptr;
    // A pipe ends with the route session it was made for (closeSession).
    std::weak_ptr<routeSession> route;
    if (auto rs = host_.intake->session(connection, false)) {
      loop = rs->loop();
      route = rs;
    }
    if (loop == nullptr && host_.loops != nullptr) {
      loop = host_.loops->Here();
      if (loop == nullptr) loop = &host_.loops->For(conv);
    }
    if (loop != nullptr) ctx = common::ioloop::WithLoop(ctx, loop);
    std::weak_ptr<vrnHub> weak = weak_from_this();
    // The owner holds the hub: held by the calling frame (a datagram's
    // intake, whose acknowledgement this is) it costs no reference at all,
    // else one, on the owner only.
    auto carrier = std::make_shared<injectPacketConn>(
        [hub = this, owner = host_.owner, owner_id = host_.ownerId, destination, connection,
         route](std::span<const uint8_t> seg) {
          std::shared_ptr<void> kept;
          if (!heldOwner::holds(owner_id) && !(kept = owner.lock())) return exceptions::ErrClosedPipe();
          heldOwner held(owner_id);
          return hub->sendDownlink(destination, connection, seg, false, &route);
        });
    int mtu = wire::vrnMtuForRelayDownlink(destination);
    if (tcp && !routeSessionHasUDPSource(connection)) mtu = kCarrierOnlyMtu;
    auto sess = transport::vrn::NewGamePipeSessionTuned(conv, carrier, mtu, tuningFor(user), true, true, loop);
    // Weak: the session holds its packet conn. Set before the entry is in
    // the map, so every entry found there feeds (vrnServerSession::feed).
    carrier->feedTo([weak_sess = std::weak_ptr<UDPSession>(sess)](common::io::ConstBytes segment) {
      if (auto s = weak_sess.lock()) s->Feed(segment);
    });
    if (network == "tcp") sess->SetStreamMode(true);
    // Not made with its control block: a loop's weak memory of it must not
    // hold its storage.
    entry = std::shared_ptr<vrnServerSession>(new vrnServerSession());
    entry->connUUID = connection;
    entry->owner = user;
    entry->destination = destination;
    entry->carrier = std::move(carrier);
    entry->sess = std::move(sess);
    entry->quota = std::move(quota);
    {
      sessionPart& part = partOf(connection.bytes);
      std::unique_lock slock(part.mu);
      part.map[connection.bytes] = entry;
    }
    log(ctx, "info",
        "relay mode=vrn session destination=" + wireText(destination) + " connUUID=" + connection.String() +
            " game=" + network + " over_tcp=" + boolText(tcp) + " vrn_mtu=" + std::to_string(mtu));
  }
  // Legs heard before the pipe was there are asked again, now in the pipe's
  // own terms, which every client answers.
  if (auto rs = host_.intake->session(connection, false)) {
    for (const auto& [key, writer] : rs->unpinged()) challengeLeg(*rs, key, writer, destination, connection);
  }
  std::weak_ptr<vrnHub> weak = weak_from_this();
  std::weak_ptr<vrnServerSession> weak_entry = entry;
  adapter::CloseHandler close = [weak, weak_entry](const Error&) {
    auto self = weak.lock();
    auto e = weak_entry.lock();
    if (!self || !e) return;
    if (!e->closeOnceNow()) return;
    (void)self->take(e->connUUID, e.get());
    self->markEnded(e->destination, e->connUUID);
  };
  if (entry->routed.exchange(true)) return;
  // A slow dial by the router holds up this session only, never the
  // creation of others nor the read task that feeds them.
  auto self = shared_from_this();
  Error started = RouteWorkers().Submit(
      [self, ctx, entry, network, close] { self->routeVrnSession(ctx, entry, network, close); });
  if (started) {
    log(ctx, "info", "relay mode=vrn session not routed: " + started.Text());
    close(started);
  }
}

void vrnHub::routeVrnSession(const runtime::Context& ctx, std::shared_ptr<vrnServerSession> entry,
                             const std::string& game_network, adapter::CloseHandler close) {
  adapter::InboundContext md;
  md.Inbound = host_.tag;
  md.InboundType = "vrn";
  md.Destination = entry->destination;
  md.Network = game_network;
  if (game_network != "udp") {
    host_.router->RouteConnectionEx(ctx, std::make_shared<vrnUpstreamConn>(entry->sess, entry->destination),
                                    std::move(md), std::move(close));
    return;
  }
  // The router reports each flow's end once, with or without an error, and
  // that ends the session (it may come while the call still runs).
  host_.router->RoutePacketConnectionEx(
      ctx, std::make_shared<vrnUpstreamPacketConn>(entry->sess, entry->destination), std::move(md),
      std::move(close));
}

void vrnHub::closeSession(const UUID& connection) {
  auto s = take(connection);
  if (!s) return;
  s->closeOnceNow();
  markEnded(s->destination, s->connUUID);
}

void vrnHub::closeAll() {
  for (sessionPart& part : parts_) {
    decltype(part.map) all;
    {
      std::unique_lock lock(part.mu);
      all.swap(part.map);
    }
    for (auto& [key, s] : all) {
      s->gone.store(true, std::memory_order_release);
      s->closeOnceNow();
    }
  }
}

// ---- downlink ----

Error vrnHub::sendDownlink(const Socksaddr& destination, const UUID& connection, std::span<const uint8_t> payload,
                           bool to_unproven, const std::weak_ptr<routeSession>* route) {
  auto owner = holdOwner();
  if (!owner) return exceptions::ErrClosedPipe();
  const UUID packet_id = common::uuid::NewV6(*host_.clock);
  std::shared_ptr<routeSession> rs;
  if (route != nullptr) {
    // The id's stamp is the clock's now, or later: never taken for longer.
    const int64_t now = wholeSecond(common::uuid::TimeOfV6(packet_id));
    if (auto r = route->lock(); r && r->cachedAt(now)) rs = std::move(r);
  }
  if (!rs) rs = host_.intake->session(connection, false);
  if (!rs) return {};
  common::network::PacketWriter* down = host_.downlink();
  if (down == nullptr) return exceptions::ErrClosedPipe();
  // The lists keep their room from one downlink to the next on this thread.
  thread_local routeSnapshot snap;
  rs->snapshotInto(snap);
  if (!snap.carriers.empty()) {
    if (auto fresh = host_.intake->session(connection, true)) {
      rs = fresh;
      rs->snapshotInto(snap);
    }
  }
  // Its carriers are not held past this call.
  struct Let {
    routeSnapshot& s;
    ~Let() { s.carriers.clear(); }
  } let{snap};
  // Built once in a pooled buffer; the last datagram takes it, the others a copy.
  auto pkt = wire::buildDownlinkRelayBuffer(snap.key, destination, connection, packet_id, payload);
  const size_t size = pkt.Ok() ? (*pkt)->Len() : 0;
  // A carrier's frame is made before the datagrams take the packet.
  Result<std::vector<uint8_t>> frame = std::vector<uint8_t>{};
  if (pkt.Ok() && !snap.carriers.empty()) frame = wire::encodeTCPRelayFrame((*pkt)->Bytes());
  uint64_t udp_sum = 0;
  if (pkt.Ok()) {
    // The newest sources within the cap, read in place: no list is copied per datagram.
    const size_t fan_out = fanOutCount(snap);
    const Socksaddr* last = fan_out > 0 ? &snap.sources[fan_out - 1] : nullptr;
    if (fan_out == 0 && snap.carriers.empty() && to_unproven && snap.unproven) last = &*snap.unproven;
    for (size_t i = 0; i + 1 < fan_out; i++) {
      udp_sum += size;
      (void)down->WritePacket(copyOf((*pkt)->Bytes()), snap.sources[i]);
    }
    if (last != nullptr) {
      udp_sum += size;
      (void)down->WritePacket(std::move(*pkt), *last);
    }
  }
  if (!to_unproven && snap.unproven && carriesPipeData(payload)) {
    // Data that no leg gets (there is none): the answer to a challenge that acknowledged the
    // client's message may have been lost, and the client sends nothing
    // more. Its source is asked again on these resends, within its bound.
    for (const legKey& key : rs->retriesDue()) challengeLeg(*rs, key, nullptr, destination, connection);
  }
  auto& usage = rs->usage();
  if (snap.carriers.empty()) {
    if (usage) usage->relayDown += udp_sum;
    return {};
  }
  if (!pkt.Ok()) {
    if (usage) usage->relayDown += udp_sum;
    return pkt.Err();
  }
  if (usage) usage->relayDown += udp_sum + snap.carriers.size() * (size + 2);
  if (frame.Ok()) {
    // Queued, never waited for: the task that sends here serves many
    // sessions, and one stalled carrier must not hold up the others (a
    // frame a full queue drops, the pipe sends again).
    for (const auto& w : snap.carriers) (void)w->enqueueThen(*frame);
  }
  dropFailedCarriers(*rs, snap.carriers, connection);
  return {};
}

void vrnHub::dropFailedCarriers(routeSession& session, const std::vector<std::shared_ptr<syncWriter>>& carriers,
                                const UUID& connection) {
  for (const auto& w : carriers) {
    Error err = w->err();
    if (!err || !w->claimReport()) continue;
    session.removeTCPCarrier(w.get());
    if (exceptions::Is(err, wire::ErrTCPCarrierClosed()) || exceptions::Is(err, wire::ErrTCPCarrierEvicted()) ||
        exceptions::Is(err, wire::ErrTCPCarrierLeft())) {
      continue;
    }
    log(host_.ctx, "info",
        "relay tcp downlink write failed connUUID=" + connection.String() + ", dropped carrier (" +
            std::to_string(w->dropped()) + " frames dropped on full queue): " + err.Text());
  }
}

bool vrnHub::routeSessionHasTCPCarrier(const UUID& connection) {
  auto owner = holdOwner();
  if (!owner) return false;
  auto rs = host_.intake->session(connection, false);
  return rs && !rs->snapshot().carriers.empty();
}

bool vrnHub::routeSessionHasUDPSource(const UUID& connection) {
  auto owner = holdOwner();
  if (!owner) return false;
  auto rs = host_.intake->session(connection, false);
  // One that has yet to answer its challenge counts: it will carry the
  // pipe's segments, which must fit its datagrams.
  return rs && rs->hasSource();
}

void vrnHub::challengeLeg(routeSession& session, const legKey& key, const std::shared_ptr<syncWriter>& carrier,
                          const Socksaddr& destination, const UUID& connection) {
  auto owner = holdOwner();
  if (!owner) return;
  const UUID packet_id = common::uuid::NewV6(*host_.clock);
  const UUID tag_key = session.key();
  ProofToken token;
  Result<std::vector<uint8_t>> pkt = std::vector<uint8_t>{};
  std::optional<std::pair<std::vector<uint8_t>, ProofToken>> ping;
  // Pings and challenge packets take turns: a pipe may leave an echo out
  // (one that acknowledges without delay never does), and a client that
  // knows challenge packets answers those.
  if (auto s = find(connection); s && s->owner == session.userID() && !session.pingedLast(key)) {
    if (auto frame = transport::vrn::PingFrame(s->sess.get())) ping = challengeFromPing(frame->frame);
  }
  if (ping) {
    token = ping->second;
    pkt = wire::buildDownlinkRelayPacket(tag_key, destination, connection, packet_id, ping->first);
  } else {
    token = randomToken();
    pkt = wire::buildRelayChallenge(tag_key, destination, connection, packet_id, token);
  }
  if (!pkt.Ok()) return;
  // Known before it is sent: the answer may come back at once.
  session.issued(key, token);
  sendOverLeg(session, key.source, carrier.get(), *pkt);
}

void vrnHub::sendOverLeg(routeSession& session, const Socksaddr& source, syncWriter* carrier,
                         std::span<const uint8_t> packet) {
  auto& usage = session.usage();
  if (carrier) {
    auto frame = wire::encodeTCPRelayFrame(packet);
    if (!frame.Ok()) return;
    if (usage) usage->relayDown += packet.size() + 2;
    (void)carrier->enqueueThen(std::move(*frame));
    return;
  }
  auto owner = holdOwner();
  if (!owner) return;
  common::network::PacketWriter* down = host_.downlink();
  if (down == nullptr) return;
  if (usage) usage->relayDown += packet.size();
  (void)down->WritePacket(copyOf(packet), source);
}

// ---- leg lists ----

bool vrnHub::handleRelayLegControl(routeSession& session, const Socksaddr& destination, syncWriter* carrier,
                                   const UUID& connection, const Socksaddr& source, std::span<const uint8_t> payload) {
  const bool is_list = hasPrefix(payload, wire::kLegListTag);
  auto owner = holdOwner();
  if (!owner) return is_list;
  routeSession* rs = &session;
  legKey key = carrier ? legKey{{}, carrier} : legKey{source, nullptr};
  if (is_list) {
    if (auto list = wire::decodeLegList(payload)) {
      uint32_t g = rs->applyLegList(list->generation, list->carrying_leg, list->entries, host_.clock->Now(), key);
      auto ack = wire::encodeLegListAck(g);
      sendLegDownlink(*rs, destination, connection, source, carrier, ack);
    }
    return true;
  }
  if (isStandbyProbe(payload)) {
    // Only a leg the client holds in reserve hears its probe echoed.
    if (rs->legIsStandby(key)) sendLegDownlink(*rs, destination, connection, source, carrier, payload);
    return false;
  }
  rs->noteLegData(key);
  return false;
}

void vrnHub::sendLegDownlink(routeSession& session, const Socksaddr& destination, const UUID& connection,
                             const Socksaddr& source, syncWriter* carrier, std::span<const uint8_t> payload) {
  const UUID packet_id = common::uuid::NewV6(*host_.clock);
  auto pkt = wire::buildDownlinkRelayPacket(session.key(), destination, connection, packet_id, payload);
  if (pkt.Ok()) sendOverLeg(session, source, carrier, *pkt);
}

// ---- ended sessions and close notices ----

void vrnHub::rememberEnded(const Socksaddr& destination, const UUID& connection) {
  auto now = host_.clock->Now();
  {
    std::lock_guard lock(endedMu_);
    ended_[connection.bytes] = endedSession{destination, now, now};
  }
  pruneEnded(now);
}

void vrnHub::markEnded(const Socksaddr& destination, const UUID& connection) {
  auto owner = holdOwner();
  if (!owner) return;
  rememberEnded(destination, connection);
  // The ending path never waits for the notices.
  std::weak_ptr<vrnHub> weak = weak_from_this();
  auto send = [weak, destination, connection] {
    (void)NoticeWorkers().Submit([weak, destination, connection] {
      if (auto self = weak.lock()) self->sendCloseNotice(destination, connection);
    });
  };
  // The later notices are timed from the ending itself, before the first
  // one's task can run.
  auto now = host_.clock->Now();
  for (int i = 1; i < kCloseNotices; i++) (void)host_.clock->Schedule(now + i * kCloseNoticeGap, send);
  send();
}

void vrnHub::sendCloseNotice(const Socksaddr& destination, const UUID& connection) {
  auto owner = holdOwner();
  if (!owner) return;
  if (closeNoticeHook) {
    closeNoticeHook(connection);
    return;
  }
  auto notice = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kCloseNotice.data()), kCloseNotice.size());
  // A session refused before any leg proved itself is told over the leg
  // that asked, as a client cannot answer a challenge of a pipe the relay
  // never made.
  (void)sendDownlink(destination, connection, notice, true);
}

void vrnHub::pruneEnded(runtime::MonoTime now) {
  int64_t at = now.time_since_epoch().count();
  int64_t last = endedPrunedAt_.load();
  if (runtime::Duration(at - last) <= kEndedPruneEvery) return;
  if (!endedPrunedAt_.compare_exchange_strong(last, at)) return;
  std::lock_guard lock(endedMu_);
  std::erase_if(ended_, [&](const auto& e) { return now - e.second.at > kEndedMemory; });
}

bool vrnHub::answerEnded(const UUID& connection) {
  auto now = host_.clock->Now();
  Socksaddr destination;
  {
    std::lock_guard lock(endedMu_);
    auto it = ended_.find(connection.bytes);
    if (it == ended_.end()) return false;
    if (now - it->second.at > kEndedMemory) {
      ended_.erase(it);
      return false;
    }
    if (now - it->second.notifiedAt < kEndedAnswerGap) return true;
    it->second.notifiedAt = now;
    destination = it->second.destination;
  }
  sendCloseNotice(destination, connection);
  return true;
}

void vrnHub::endByClient(const UUID& connection) {
  auto s = take(connection);
  if (!s) return;
  rememberEnded(s->destination, connection);
  s->closeOnceNow();
  log(host_.ctx, "info",
      "relay mode=vrn session closed by the client connUUID=" + connection.String() +
          " destination=" + wireText(s->destination));
}

size_t vrnHub::endedForTest() {
  std::lock_guard lock(endedMu_);
  return ended_.size();
}

}  // namespace velkor::protocol::vrn::server
