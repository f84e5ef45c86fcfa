#include "protocol/vrn/server/inbound.h"

#include <cstring>

#include "adapter/inbound/weak_handler.h"
#include "common/bufio/stream_deadline.h"
#include "common/exceptions/exceptions.h"
#include "common/held.h"
#include "common/metadata/serializer.h"
#include "common/socket/socket.h"
#include "log/id.h"
#include "protocol/vrn/wire/wire.h"
#include "route/connection/download_poller.h"
#include "runtime/timer.h"

namespace velkor::protocol::vrn::server {

namespace buf = common::buf;
namespace exceptions = common::exceptions;
using common::metadata::SocksaddrSerializer;

namespace {

// The most an edge flow's reply carries back unchanged.
constexpr size_t kEdgeReplyMax = 32768;

// The relays' echo service, which answers relay checks and probes.
constexpr uint16_t kRelayEchoPort = 9998;

buf::BufferPtr bufferOf(std::span<const uint8_t> bytes) {
  auto b = buf::NewSize(bytes.size());
  (void)b->Write(bytes);
  return b;
}

}  // namespace

userConfig userConfigOf(const option::VelkorSession& s) { return userConfig{s.UserID, s.SessionID, s.Routes, s.Protocol}; }

// The listener and the NAT table hold these, not the inbound.
class Inbound::Handlers final : public adapter::inbound::WeakConnectionHandler<Inbound>,
                                public adapter::PacketHandlerEx,
                                public network::UDPConnectionHandlerEx {
 public:
  using WeakConnectionHandler::WeakConnectionHandler;
  void NewPacketEx(adapter::BufferPtr buffer, const Socksaddr& source) override {
    if (Inbound* in = heldForRound()) {
      in->NewPacketEx(std::move(buffer), source);
      return;
    }
    if (auto in = inbound_.lock()) in->NewPacketEx(std::move(buffer), source);
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn,
                             const Socksaddr& source, const Socksaddr& destination,
                             network::CloseHandler on_close) override {
    if (auto in = inbound_.lock()) {
      in->NewPacketConnectionEx(ctx, std::move(conn), source, destination, std::move(on_close));
    } else {
      (void)conn->Close();
    }
  }

 private:
  // A loop's reference to the inbound, taken by the round's first datagram
  // and let go at the round's end: a batch takes one, not one a datagram on
  // a count that the loops of every core share. One inbound a loop's round.
  // The round's work holds it too (heldOwner): the pipes' sends at the
  // round's end, the game replies read after it was taken.
  struct roundHold final : common::ioloop::RoundHook {
    const Handlers* by = nullptr;
    common::ioloop::Loop* loop = nullptr;
    std::shared_ptr<Inbound> in;
    bool again = false;
    void OnRoundEnd() override {
      if (again) {
        // Once more after the work queued behind this: the pipes' flushes.
        again = false;
        loop->AtRoundEnd(*this);
        return;
      }
      heldOwner::holdForRound(nullptr);
      by = nullptr;
      loop = nullptr;
      auto gone = std::move(in);  // out of the record before it may go
    }
  };
  // The inbound for the rest of the calling loop's round; null off the
  // loops, once the inbound is gone, or while the round holds another.
  Inbound* heldForRound() const {
    common::ioloop::Loop* loop = common::ioloop::Loop::Current();
    if (loop == nullptr) return nullptr;
    thread_local roundHold hold;
    if (hold.by == this) return hold.in.get();
    if (hold.by != nullptr) return nullptr;
    hold.in = inbound_.lock();
    if (!hold.in) return nullptr;
    hold.by = this;
    hold.loop = loop;
    hold.again = true;
    heldOwner::holdForRound(hold.in.get());
    loop->AtRoundEnd(hold);
    return hold.in.get();
  }
};

// The reply path of one flow. A relayed flow (its source is a connection's
// first source and the route session is still cached) fans every reply out
// as downlink packets; anything else goes back unchanged to the source.
class Inbound::packetWriter final : public network::PacketWriter {
 public:
  packetWriter(std::weak_ptr<Inbound> in, Socksaddr source, std::shared_ptr<usageCounters> edge)
      : in_(std::move(in)), source_(std::move(source)), edge_(std::move(edge)) {}

  Error WritePacket(buf::BufferPtr buffer, const Socksaddr& from) override {
    auto in = in_.lock();
    if (!in) return exceptions::New("inbound closed");
    auto down = in->downlinkWriter();
    std::shared_ptr<routeSession> session;
    std::optional<UUID> connection = in->intake_->connectionOf(source_);
    if (connection) session = in->intake_->session(*connection, true);
    if (session) {
      auto replies = buildReplies(session->snapshot(), from, *connection, common::uuid::NewV6(), buffer->Bytes());
      uint64_t total = 0;
      for (auto& [to, pkt] : replies) {
        total += pkt.size();
        (void)down->WritePacket(bufferOf(pkt), to);
      }
      if (session->usage()) session->usage()->relayDown += total;
      return {};
    }
    if (edge_) edge_->edgeDown += buffer->Len();
    auto bytes = buffer->Bytes();
    auto copy = bufferOf(bytes.first(std::min(bytes.size(), kEdgeReplyMax)));
    return down->WritePacket(std::move(copy), source_);
  }

 private:
  const std::weak_ptr<Inbound> in_;
  const Socksaddr source_;
  const std::shared_ptr<usageCounters> edge_;
};

Inbound::Inbound(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router,
                 adapter::LoggerPtr logger, std::string tag)
    : adapter::inbound::Adapter("vrn", std::move(tag)), ctx_(ctx), router_(std::move(router)), logger_(std::move(logger)) {}

Inbound::~Inbound() {
  (void)Close();
  // Stopped here, not only by its task, which may run on after whoever
  // owns the clock let it go.
  if (expire_ticker_) expire_ticker_->Stop();
  stop_->Fire();
}

Result<std::shared_ptr<Inbound>> Inbound::New(const runtime::Context& ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              adapter::LoggerPtr logger, std::string tag,
                                              option::VrnInboundOptions options, runtime::Clock& clock) {
  std::shared_ptr<Inbound> in(new Inbound(ctx, std::move(router), std::move(logger), std::move(tag)));
  std::weak_ptr<Inbound> weak = in;
  runtime::Duration timeout = options.UDPTimeout.ns > 0 ? runtime::Duration(options.UDPTimeout.ns)
                                                        : runtime::Duration(std::chrono::seconds(10));
  // The caches' age is whole seconds, at least one; the flows live as long.
  timeout = std::max<runtime::Duration>(timeout, std::chrono::seconds(1));

  relayIntakeHooks hooks;
  hooks.log = [weak](std::string_view level, const std::string& line) {
    if (auto self = weak.lock()) self->log(self->ctx_, level, line);
  };
  // The hooks called for every datagram take no reference when the intake's
  // caller holds the inbound already (heldOwner).
  Inbound* const raw = in.get();
  auto hold = [weak, raw](std::shared_ptr<Inbound>& keep) -> Inbound* {
    if (heldOwner::holds(raw)) return raw;
    keep = weak.lock();
    return keep.get();
  };
  hooks.relayPlain = [hold](std::span<uint8_t> payload, const Socksaddr& first, const Socksaddr& destination,
                            const UUID& user) {
    std::shared_ptr<Inbound> keep;
    Inbound* self = hold(keep);
    if (!self) return;
    common::io::ConstBytes bytes = payload;
    self->udp_nat_->NewPacket(user, std::span<const common::io::ConstBytes>(&bytes, 1), first, destination);
  };
  hooks.legControl = [hold](routeSession& session, const Socksaddr& destination, syncWriter* carrier,
                            const UUID& connection, const Socksaddr& source, std::span<uint8_t> payload) {
    std::shared_ptr<Inbound> keep;
    Inbound* self = hold(keep);
    return self && self->hub_->handleRelayLegControl(session, destination, carrier, connection, source, payload);
  };
  hooks.feedPipe = [hold](const Socksaddr& destination, const std::string& game_network, const UUID& connection,
                          const UUID& user, const Socksaddr& source, std::span<uint8_t> payload,
                          std::weak_ptr<void>& pipe) {
    std::shared_ptr<Inbound> keep;
    Inbound* self = hold(keep);
    return self && self->hub_->FeedPacket(destination, game_network, connection, user, payload, source, &pipe);
  };
  hooks.closeSession = [weak](const UUID& connection) {
    if (auto self = weak.lock()) self->hub_->closeSession(connection);
  };
  // The data path runs on the process's loops, one per core.
  common::ioloop::LoopGroup* loops = common::ioloop::DataLoops();
  hooks.onLoop = [weak](common::ioloop::Loop& loop, std::function<void()> fn) {
    loop.Post([weak, fn = std::move(fn)] {
      if (auto self = weak.lock()) {
        heldOwner held(self.get());
        fn();
      }
    });
  };
  hooks.challenge = [weak](routeSession& session, const legKey& key, const std::shared_ptr<syncWriter>& carrier,
                           const Socksaddr& destination, const UUID& connection) {
    if (auto self = weak.lock()) self->hub_->challengeLeg(session, key, carrier, destination, connection);
  };
  in->intake_ = std::make_unique<relayIntake>(in->users_, timeout, std::move(hooks), clock);
  in->intake_->setLoops(loops);
  in->loops_ = loops;
  {
    // Not joined: it may hold the inbound's last reference while it sweeps.
    // Without it, timed-out sessions leave when the cache is next stored to.
    auto ticker = runtime::Ticker::New(clock, std::chrono::seconds(1));
    Error started = runtime::TryGo(
        [weak, ticker, stop = in->stop_] {
          for (;;) {
            std::optional<runtime::MonoTime> tick;
            runtime::RecvCase ticked(ticker->C(), tick);
            runtime::SignalCase stopped(*stop);
            if (runtime::Select({&ticked, &stopped}) == 1) break;
            if (auto self = weak.lock()) self->intake_->expireSessions();
          }
          ticker->Stop();
        },
        {"vrn-expire", runtime::kSmallStack});
    if (started) ticker->Stop();
    in->expire_ticker_ = ticker;
  }
  hubHost host;
  host.owner = std::weak_ptr<void>(in);
  host.ownerId = raw;
  host.ctx = ctx;
  host.tag = in->Tag();
  host.router = in->router_;
  host.users = &in->users_;
  host.intake = in->intake_.get();
  // Called only while the inbound lives (the hub's owner): its listener
  // is there from New's end on, and lives as long.
  host.downlink = [raw]() -> network::PacketWriter* { return raw->listener_.get(); };
  host.log = [weak](const runtime::Context& c, std::string_view level, const std::string& line) {
    if (auto self = weak.lock()) self->log(c, level, line);
  };
  host.clock = &clock;
  host.destinationContext = [weak](const runtime::Context& c, const Socksaddr& source) {
    auto self = weak.lock();
    return self ? self->destinationContext(c, source) : c;
  };
  host.loops = loops;
  in->quota_ = std::make_unique<sessionQuota>(options.MaxSessionsPerUser);
  host.admitSession = [weak](const UUID& user) -> std::shared_ptr<void> {
    auto self = weak.lock();
    return self ? self->admitSession(user) : nullptr;
  };
  in->hub_ = std::make_shared<vrnHub>(std::move(host));
  in->hops_ = std::make_unique<hopPolicy>(options.AllowLocalHops, options.ListenPort, clock);
  in->allow_loopback_ = options.AllowLoopbackDestination;
  if (Error err = in->UpdateUsers(options.Sessions)) return err;

  auto handlers = std::make_shared<Handlers>(in);
  auto prepare = [weak](const Socksaddr& source, const Socksaddr&, const std::any& user) {
    common::udpnat2::Prepared p;
    auto self = weak.lock();
    if (!self) return p;
    std::shared_ptr<usageCounters> edge;
    if (const auto* c = std::any_cast<std::shared_ptr<usageCounters>>(&user)) edge = *c;
    p.accept = true;
    p.ctx = log::ContextWithNewID(self->ctx_);
    p.writer = std::make_shared<packetWriter>(weak, source, std::move(edge));
    p.on_close = [](const Error&) {};
    return p;
  };
  in->udp_nat_ = std::make_unique<relayFlows>(handlers, prepare, timeout, relayFlowLimits{}, clock);
  in->edge_nat_ = std::make_unique<common::udpnat2::Service>(handlers, prepare, timeout, false, clock);

  in->handshake_timeout_ = listener::HandshakeTimeout(options);
  in->idle_timeout_ = listener::IdleTimeout(options);
  in->half_close_timeout_ = listener::HalfCloseTimeout(options);
  in->clock_ = &clock;
  in->max_streams_ = listener::MaxConnections(options);
  in->streams_ = std::make_unique<placeShares>(in->max_streams_, in->max_streams_ / kStreamShareDivisor);
  headLimits limits;
  limits.timeout = in->handshake_timeout_;
  limits.max_pending = in->max_streams_;
  // Without the reader (no task could start) each head is read on the
  // listener's task of its connection, within the same time-out.
  in->heads_ = headReader::New(
      limits,
      [weak](streamHead h) {
        auto self = weak.lock();
        if (!self) {
          (void)h.conn->Close();
          return;
        }
        auto in = checkStreamHead(h.bytes, h.conn, self->users_, [&](std::string_view level, const std::string& line) {
          self->log(h.ctx, level, line);
        });
        std::vector<uint8_t> ahead;
        if (in.kind == streamKind::kStream && h.bytes.size() > in.auth_len) {
          ahead.assign(h.bytes.begin() + std::ptrdiff_t(in.auth_len), h.bytes.end());
        }
        self->serveHead(h.ctx, std::move(h.conn), std::move(h.metadata), std::move(h.on_close), std::move(in), false,
                        std::move(ahead));
      },
      clock);

  listener::Options lo;
  lo.Context = ctx;
  lo.Logger = in->logger_;
  lo.Network = options.Network.Build();
  lo.Listen = static_cast<const option::ListenOptions&>(options);
  lo.ConnectionHandler = handlers;
  lo.PacketHandler = handlers;
  // Clients check where the answers come from; on a wildcard the route
  // would pick the source.
  lo.ReplyFromDestination = true;
  lo.UDPReadBuffer = kRelayReadBuffer;
  // Each loop reads its share of the clients, and the game sockets of the
  // sessions it runs: a reply costs no second thread's wake-up, and leaves
  // with the round's answers. Without loops the game replies are read on
  // the one datagram read task, for the same reason.
  lo.Loops = loops;
  if (loops == nullptr) lo.SidePoll = route::connection::DownloadPoller::Shared();
  in->listener_ = listener::Listener::New(std::move(lo));
  return in;
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  Error err = listener_->Start();
  if (!err) {
    if (auto tcp = listener_->TCPListener()) {
      hops_->SetPort(tcp->LocalAddress().Port());
    } else if (listener_->UDPAddr().Port) {
      hops_->SetPort(listener_->UDPAddr().Port);
    }
  }
  return err;
}

Error Inbound::Close() {
  if (heads_) heads_->Close();
  Error err;
  if (listener_) err = listener_->Close();
  // The flows and pipe sessions end with the inbound: a flow's task holds
  // the inbound while it is routed, so they would otherwise live on until
  // their idle time-out.
  closeRecords();
  if (udp_nat_) udp_nat_->Purge();
  if (edge_nat_) edge_nat_->Purge();
  if (hub_) hub_->closeAll();
  return err;
}

std::shared_ptr<void> Inbound::admitSession(const UUID& user) {
  auto ticket = quota_->admit(user);
  uint64_t held_back = 0;
  if (!ticket && quota_log_.Allow(&held_back)) {
    log(ctx_, "info",
        "relay mode=vrn session refused: user " + user.String() + " holds " + std::to_string(quota_->perUser()) +
            " sessions" + (held_back ? " (and " + std::to_string(held_back) + " more refusals)" : ""));
  }
  return ticket;
}

bool Inbound::hopAllowed(const runtime::Context& ctx, hopVerdict verdict, const Socksaddr& hop) {
  if (verdict != hopVerdict::kRefused) return true;
  hops_refused_.fetch_add(1);
  uint64_t held_back = 0;
  if (hop_log_.Allow(&held_back)) {
    log(ctx, "info",
        "edge hop refused: " + wireText(hop) + (held_back ? " (and " + std::to_string(held_back) + " more)" : ""));
  }
  return false;
}

Error Inbound::UpdateUsers(const std::vector<option::VelkorSession>& users) {
  std::vector<userConfig> list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back(userConfigOf(u));
  return users_.UpdateUsers(list);
}
Error Inbound::CreateUser(const option::VelkorSession& user) { return users_.CreateUser(userConfigOf(user)); }
void Inbound::DeleteUser(const UUID& user) { users_.DeleteUser(user); }
std::shared_ptr<const userSession> Inbound::GetUser(const UUID& user) const { return users_.GetUser(user); }

std::vector<UsageDelta> Inbound::FlushUsage() {
  return usage_.flush([this](const UUID& user) {
    auto u = users_.GetUser(user);
    return u ? u->sessionID : UUID{};
  });
}

void Inbound::log(const runtime::Context& ctx, std::string_view level, const std::string& line) {
  if (!logger_) return;
  if (level == "error") {
    logger_->ErrorContext(ctx, line);
  } else {
    logger_->InfoContext(ctx, line);
  }
}

std::shared_ptr<network::PacketWriter> Inbound::downlinkWriter() { return listener_->PacketWriter(); }

void Inbound::NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                              adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  metadata.Inbound = Tag();
  metadata.InboundType = Type();
  metadata.Protocol = "vrn";
  // The head is read without this task, which ends now.
  streamHead head{ctx, conn, metadata, on_close, {}};
  if (heads_ && heads_->Add(std::move(head))) return;
  readAndServe(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::readAndServe(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                           adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  (void)conn->SetReadDeadline(runtime::SystemClock().Now() + handshake_timeout_);
  auto in = readStreamHead(conn, users_, [&](std::string_view level, const std::string& line) { log(ctx, level, line); });
  (void)conn->SetReadDeadline(runtime::MonoTime{});
  serveHead(ctx, std::move(conn), std::move(metadata), std::move(on_close), std::move(in), true);
}

void Inbound::serveHead(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                        adapter::InboundContext metadata, adapter::CloseHandler on_close, streamIntake in,
                        bool on_task, std::vector<uint8_t> ahead) {
  auto fail = [&](const Error& err) {
    (void)conn->Close();
    if (on_close) on_close(err);
  };
  switch (in.kind) {
    case streamKind::kInvalid:
      fail(in.err);
      return;
    case streamKind::kRejected:
      fail(Error());
      return;
    case streamKind::kEdge:
      if (!hopAllowed(ctx, hops_->Check(in.hop), in.hop)) {
        fail(exceptions::New("edge hop refused: ", wireText(in.hop)));
        return;
      }
      break;
    default:
      break;
  }
  if (on_task) {
    serveStream(ctx, std::move(conn), std::move(metadata), std::move(on_close), std::move(in));
    return;
  }
  // The stream's place, for its whole life: whatever holds the stream holds
  // the place. A user holding fewer streams may take it when all are taken:
  // this stream is closed then.
  const UUID owner = in.user ? in.user->userID : in.auth.user;
  auto taken = streams_->take(owner, [weak = std::weak_ptr<adapter::Conn>(conn)] {
    if (auto c = weak.lock()) (void)c->Close();
  });
  if (!taken.ticket) {
    const bool user_full = taken.why == placeShares::refusal::kUserFull;
    Error why = user_full ? exceptions::New("user ", owner.String(), " holds ", streams_->perUser(), " streams")
                          : exceptions::New("too many connections (", max_streams_, ")");
    uint64_t held_back = 0;
    if (streams_log_.Allow(&held_back)) {
      log(ctx, "error",
          "refused connection from " + metadata.Source.String() + ": " + why.Text() +
              common::logger::HeldBackNote(held_back));
    }
    fail(why);
    return;
  }
  conn = common::Holding(std::move(conn), std::move(taken.ticket));
  if (in.kind == streamKind::kStream && canServeOnLoop(*conn)) {
    serveOnLoop(ctx, std::move(conn), std::move(metadata), std::move(on_close), std::move(in), std::move(ahead));
    return;
  }
  auto self = shared_from_this();
  auto task = std::make_shared<std::tuple<std::shared_ptr<adapter::Conn>, adapter::InboundContext, adapter::CloseHandler,
                                          streamIntake>>(conn, std::move(metadata), on_close, std::move(in));
  Error err = runtime::TryGo(
      [self, ctx, task] {
        auto& [c, md, cb, intake] = *task;
        self->serveStream(ctx, std::move(c), std::move(md), std::move(cb), std::move(intake));
      },
      runtime::TaskOptions{.name = "vrn-stream", .stack_size = runtime::kSmallStack});
  if (err) fail(err);
}

void Inbound::serveStream(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                          adapter::InboundContext metadata, adapter::CloseHandler on_close, streamIntake in) {
  if (in.kind == streamKind::kEdge) {
    edgeStream(ctx, std::move(conn), std::move(metadata), std::move(on_close), std::move(in));
    return;
  }
  finishStreamIntake(in, [&](std::string_view level, const std::string& line) { log(ctx, level, line); });
  if (in.kind == streamKind::kCarrier) {
    runCarrier(ctx, std::move(conn), metadata.Source, std::move(in));
    return;
  }
  metadata.Destination = in.auth.destination;
  metadata.StreamIdleTimeout = idle_timeout_;
  metadata.StreamHalfCloseTimeout = half_close_timeout_;
  auto counters = in.user->usage;
  if (counters) counters->relayUp += in.auth_len;
  auto metered = std::make_shared<meteredConn>(conn, in.reader, counters);
  runtime::Context dial = destinationContext(ctx, metadata.Source);
  router_->RouteConnectionEx(dial, std::move(metered), std::move(metadata), std::move(on_close));
}

void Inbound::runCarrier(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, const Socksaddr& source,
                         streamIntake in) {
  auto user = users_.GetUser(in.auth.user);
  if (!user) {
    (void)conn->Close();
    return;
  }
  if (auto* tcp = common::Cast<common::socket::StreamConn>(conn.get())) (void)tcp->SetNoDelay(true);
  auto writer = syncWriter::New(conn, wire::tcpLegWriteTimeout);
  const UUID connection = in.auth.connection;
  // Another user's connection is not this carrier's. The block itself can be
  // replayed: the carrier becomes a leg with its first fresh frame. The
  // route session is made now, legless, so that its time-out ends the pipe
  // session below when no frame ever comes.
  if (!intake_->trackRelaySource(*user, Socksaddr{}, connection, nullptr, in.game_network)) {
    writer->close(wire::ErrTCPCarrierClosed());
    (void)conn->Close();
    return;
  }
  const std::string game_network = intake_->resolveGameNetwork(in.auth.destination, in.game_network, connection);
  // The carrier serves the connection's pipe session, made now when it has
  // none (the memory of ended sessions is not consulted here).
  if (!hub_->hasActiveSession(connection)) {
    hub_->ensureSession(in.auth.destination, game_network, connection, user->userID, true, source);
  }
  // This task reads the carrier's frames; the intake counts them. A carrier
  // that brings no frame for the idle time-out is closed: its client keeps
  // a live one warm far more often.
  auto idle = common::bufio::StreamDeadline::Start(*clock_, {.idle = idle_timeout_}, [conn] { (void)conn->Close(); });
  auto reader = in.reader;
  for (;;) {
    if (ctx.Done().Fired()) break;
    auto frame = wire::readTCPRelayFrame(*reader);
    if (!frame.Ok()) break;
    idle->Touch();
    intake_->handleRelayPacket((*frame)->Bytes(), nullptr, writer);
  }
  idle->Stop();
  intake_->removeTCPCarrier(connection, writer.get());
  writer->close(wire::ErrTCPCarrierClosed());
  (void)conn->Close();
}

void Inbound::edgeStream(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                         adapter::InboundContext metadata, adapter::CloseHandler on_close, streamIntake in) {
  auto counters = in.user->usage ? in.user->usage : usage_.counters(in.user->userID);
  const size_t up = in.prefix_len + in.edge_head.size();
  const bool self = hops_->Check(in.hop) == hopVerdict::kSelf;
  // Further prefixes naming this relay again go too, here: the stream is
  // then read once more, never once per prefix.
  size_t skip = 0;
  for (std::span<const uint8_t> head = in.edge_head; self;) {
    auto rest = head.subspan(skip);
    int n = rest.size() >= 3 && std::memcmp(rest.data(), "EDG", 3) == 0 ? addressFieldLen(rest.subspan(3)) : -1;
    if (n <= 0) break;
    auto hop = SocksaddrSerializer().ReadAddrPort(*buf::As(rest.subspan(3)));
    if (!hop.Ok() || hops_->Check(*hop) != hopVerdict::kSelf) break;
    skip += 3 + n;
  }
  in.edge_head.erase(in.edge_head.begin(), in.edge_head.begin() + skip);
  auto edge = std::make_shared<edgeMeteredConn>(conn, users_, usage_, counters, std::move(in.edge_head), up);
  if (self) {
    // The client names this relay as its edge: what follows the prefix is a
    // stream for this relay, still counted as edge traffic.
    readAndServe(ctx, std::move(edge), std::move(metadata), std::move(on_close));
    return;
  }
  metadata.Destination = in.hop;
  metadata.StreamIdleTimeout = idle_timeout_;
  metadata.StreamHalfCloseTimeout = half_close_timeout_;
  router_->RouteConnectionEx(ctx, std::move(edge), std::move(metadata), std::move(on_close));
}

void Inbound::NewPacketEx(adapter::BufferPtr buffer, const Socksaddr& source) {
  // Alive for this call (its caller holds it): what it calls need not take it.
  heldOwner held(this);
  auto bytes = buffer->Bytes();
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "VRN", 3) == 0) {
    if (bytes.size() < kMinRelayDatagram) return;
    // Read in place: the intake keeps no view past its return (what it
    // queues or relays it copies), and the listener reuses the buffer only
    // after this.
    intake_->handleRelayPacket(bytes, &source, nullptr);
    return;
  }
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "EDG", 3) == 0) edgeDatagram(bytes, source);
}

void Inbound::edgeDatagram(std::span<uint8_t> bytes, const Socksaddr& source) {
  // Each round takes one prefix off, so a chain naming this relay again and
  // again ends with the datagram.
  for (;;) {
    if (bytes.size() < 4) return;
    auto reader = buf::As(bytes.subspan(3));
    auto hop = SocksaddrSerializer().ReadAddrPort(*reader);
    if (!hop.Ok()) return;
    std::span<uint8_t> rest = bytes.subspan(bytes.size() - reader->Len());
    const hopVerdict verdict = hops_->Check(*hop);
    if (!hopAllowed(ctx_, verdict, *hop)) return;
    auto decided = edgeUDPForward(rest, bytes.size(), users_, usage_);
    if (!decided.forward) return;
    if (verdict == hopVerdict::kSelf) {
      // This relay is the hop: the rest arrived here, from the same source.
      if (rest.size() >= 3 && std::memcmp(rest.data(), "EDG", 3) == 0) {
        bytes = rest;
        continue;
      }
      if (rest.size() >= kMinRelayDatagram) intake_->handleRelayPacket(rest, &source, nullptr);
      return;
    }
    common::io::ConstBytes data = rest;
    std::any user;
    if (decided.counters) user = decided.counters;
    edge_nat_->NewPacket(std::span<const common::io::ConstBytes>(&data, 1), source, *hop, user);
    return;
  }
}

void Inbound::NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                                    const Socksaddr& source, const Socksaddr& destination,
                                    adapter::CloseHandler on_close) {
  log(ctx, "info", "inbound packet connection from " + source.String());
  log(ctx, "info", "inbound packet connection to " + wireText(destination));
  adapter::InboundContext metadata;
  metadata.Inbound = Tag();
  metadata.InboundType = Type();
  metadata.Source = source;
  metadata.Destination = destination;
  metadata.OriginDestination = listener_->UDPAddr();
  router_->RoutePacketConnectionEx(destinationContext(ctx, source), std::move(conn), std::move(metadata),
                                   std::move(on_close));
}

runtime::Context Inbound::destinationContext(const runtime::Context& ctx, const Socksaddr& source) const {
  if (listener::MayReachLoopback(source, allow_loopback_)) return ctx;
  // The host's echo service stays reachable at its own addresses: a relay
  // check asks the relay to carry a probe to itself there.
  return listener::WithHostPortsAllowed(listener::WithLoopbackRefused(ctx), {kRelayEchoPort});
}

}  // namespace velkor::protocol::vrn::server
