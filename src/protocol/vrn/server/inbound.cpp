#include "protocol/vrn/server/inbound.h"

#include <cstring>

#include "adapter/inbound/weak_handler.h"
#include "common/exceptions/exceptions.h"
#include "common/metadata/serializer.h"
#include "common/socket/socket.h"
#include "log/id.h"
#include "protocol/vrn/wire/wire.h"

namespace velkor::protocol::vrn::server {

namespace buf = common::buf;
namespace exceptions = common::exceptions;
using common::metadata::SocksaddrSerializer;

namespace {

// The most an edge flow's reply carries back unchanged.
constexpr size_t kEdgeReplyMax = 32768;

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

Inbound::~Inbound() { (void)Close(); }

std::shared_ptr<Inbound> Inbound::New(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router,
                                      adapter::LoggerPtr logger, std::string tag, option::VrnInboundOptions options,
                                      runtime::Clock& clock) {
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
  hooks.relayPlain = [weak](std::span<uint8_t> payload, const Socksaddr& first, const Socksaddr& destination) {
    auto self = weak.lock();
    if (!self) return;
    common::io::ConstBytes bytes = payload;
    self->udp_nat_->NewPacket(std::span<const common::io::ConstBytes>(&bytes, 1), first, destination);
  };
  hooks.legControl = [weak](const Socksaddr& destination, syncWriter* carrier, const UUID& connection,
                            const Socksaddr& source, std::span<uint8_t> payload) {
    auto self = weak.lock();
    return self && self->hub_->handleRelayLegControl(destination, carrier, connection, source, payload);
  };
  hooks.feedPipe = [weak](const Socksaddr& destination, const std::string& game_network, const UUID& connection,
                          const UUID& user, std::span<uint8_t> payload) {
    auto self = weak.lock();
    return self && self->hub_->FeedPacket(destination, game_network, connection, user, payload);
  };
  hooks.closeSession = [weak](const UUID& connection) {
    if (auto self = weak.lock()) self->hub_->closeSession(connection);
  };
  in->intake_ = std::make_unique<relayIntake>(in->users_, timeout, std::move(hooks), clock);
  hubHost host;
  host.owner = std::weak_ptr<void>(in);
  host.ctx = ctx;
  host.tag = in->Tag();
  host.router = in->router_;
  host.users = &in->users_;
  host.intake = in->intake_.get();
  host.downlink = [weak]() -> std::shared_ptr<network::PacketWriter> {
    auto self = weak.lock();
    return self ? self->downlinkWriter() : nullptr;
  };
  host.log = [weak](const runtime::Context& c, std::string_view level, const std::string& line) {
    if (auto self = weak.lock()) self->log(c, level, line);
  };
  host.clock = &clock;
  in->hub_ = std::make_shared<vrnHub>(std::move(host));
  in->UpdateUsers(options.Sessions);

  auto handlers = std::make_shared<Handlers>(in);
  in->udp_nat_ = std::make_unique<common::udpnat2::Service>(
      handlers,
      [weak](const Socksaddr& source, const Socksaddr&, const std::any& user) {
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
      },
      timeout, false, clock);

  common::listener::Options lo;
  lo.Context = ctx;
  lo.Logger = in->logger_;
  lo.Network = options.Network.Build();
  lo.Listen = static_cast<const option::ListenOptions&>(options);
  lo.ConnectionHandler = handlers;
  lo.PacketHandler = handlers;
  // Clients check where the answers come from; on a wildcard the route
  // would pick the source.
  lo.ReplyFromDestination = true;
  in->listener_ = common::listener::Listener::New(std::move(lo));
  return in;
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return listener_->Start();
}

Error Inbound::Close() {
  if (listener_) return listener_->Close();
  return {};
}

void Inbound::UpdateUsers(const std::vector<option::VelkorSession>& users) {
  std::vector<userConfig> list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back(userConfigOf(u));
  users_.UpdateUsers(list);
}
void Inbound::CreateUser(const option::VelkorSession& user) { users_.CreateUser(userConfigOf(user)); }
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
  auto fail = [&](const Error& err) {
    (void)conn->Close();
    if (on_close) on_close(err);
  };
  auto in = readStreamIntake(conn, users_, [&](std::string_view level, const std::string& line) {
    log(ctx, level, line);
  });
  switch (in.kind) {
    case streamKind::kInvalid:
      fail(in.err);
      return;
    case streamKind::kRejected:
      fail(Error());
      return;
    case streamKind::kEdge:
      edgeStream(ctx, std::move(conn), std::move(metadata), std::move(on_close));
      return;
    case streamKind::kCarrier:
      startCarrier(ctx, std::move(conn), std::move(in));
      return;
    case streamKind::kPlain:
      break;
  }
  metadata.Destination = in.auth.destination;
  auto counters = in.user->usage;
  if (counters) counters->relayUp += in.auth_len;
  auto metered = std::make_shared<meteredConn>(conn, in.reader, counters);
  router_->RouteConnectionEx(ctx, std::move(metered), std::move(metadata), std::move(on_close));
}

void Inbound::startCarrier(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn, streamIntake in) {
  auto user = users_.GetUser(in.auth.user);
  if (!user) {
    (void)conn->Close();
    return;
  }
  if (auto* tcp = dynamic_cast<common::socket::StreamConn*>(conn.get())) (void)tcp->SetNoDelay(true);
  auto writer = syncWriter::New(conn, wire::tcpLegWriteTimeout);
  const UUID connection = in.auth.connection;
  // Another user's connection is not this carrier's. The block itself can be
  // replayed: the carrier becomes a leg with its first fresh frame.
  if (!intake_->mayUse(connection, user->userID)) {
    writer->close(wire::ErrTCPCarrierClosed());
    (void)conn->Close();
    return;
  }
  const std::string game_network = intake_->resolveGameNetwork(in.auth.destination, in.game_network, connection);
  std::weak_ptr<Inbound> weak = weak_from_this();
  auto reader = in.reader;
  runtime::Go(
      [weak, ctx, conn, reader, writer, connection, counters = user->usage] {
        for (;;) {
          if (ctx.Done().Fired()) break;
          auto frame = wire::readTCPRelayFrame(*reader);
          if (!frame.Ok()) break;
          auto self = weak.lock();
          if (!self) break;
          auto bytes = (*frame)->Bytes();
          if (counters) counters->relayUp += bytes.size() + 2;
          self->intake_->handleRelayPacket(bytes, nullptr, writer);
        }
        if (auto self = weak.lock()) self->intake_->removeTCPCarrier(connection, writer.get());
        writer->close(wire::ErrTCPCarrierClosed());
        (void)conn->Close();
      },
      runtime::TaskOptions{.name = "vrn-carrier"});
  // The carrier serves the connection's pipe session, made now when it has
  // none (the memory of ended sessions is not consulted here).
  if (!hub_->hasActiveSession(connection)) {
    hub_->ensureSession(in.auth.destination, game_network, connection, user->userID, true);
  }
}

void Inbound::edgeStream(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                         adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  auto hop = SocksaddrSerializer().ReadAddrPort(*conn);
  if (!hop.Ok()) {
    (void)conn->Close();
    if (on_close) on_close(hop.Err());
    return;
  }
  metadata.Destination = *hop;
  auto edge = std::make_shared<edgeMeteredConn>(conn, users_, usage_,
                                                common::metadata::Serializer::AddrPortLen(*hop) + 3);
  router_->RouteConnectionEx(ctx, std::move(edge), std::move(metadata), std::move(on_close));
}

void Inbound::NewPacketEx(adapter::BufferPtr buffer, const Socksaddr& source) {
  auto bytes = buffer->Bytes();
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "VRN", 3) == 0) {
    if (bytes.size() < kMinRelayDatagram) return;
    // The listener reuses its receive buffer.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    intake_->handleRelayPacket(copy, &source, nullptr);
    return;
  }
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), "EDG", 3) == 0) edgeDatagram(bytes, source);
}

void Inbound::edgeDatagram(std::span<const uint8_t> bytes, const Socksaddr& source) {
  if (bytes.size() < 4) return;
  auto reader = buf::As(bytes.subspan(3));
  auto hop = SocksaddrSerializer().ReadAddrPort(*reader);
  if (!hop.Ok()) return;
  std::span<const uint8_t> rest = reader->Bytes();
  auto decided = edgeUDPForward(rest, bytes.size(), users_, usage_);
  if (!decided.forward) return;
  common::io::ConstBytes data = rest;
  std::any user;
  if (decided.counters) user = decided.counters;
  udp_nat_->NewPacket(std::span<const common::io::ConstBytes>(&data, 1), source, *hop, user);
}

void Inbound::NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                                    const Socksaddr& source, const Socksaddr& destination,
                                    adapter::CloseHandler on_close) {
  log(ctx, "info", "inbound packet connection from " + source.String());
  log(ctx, "info", "inbound packet connection to " + destination.String());
  adapter::InboundContext metadata;
  metadata.Inbound = Tag();
  metadata.InboundType = Type();
  metadata.Source = source;
  metadata.Destination = destination;
  metadata.OriginDestination = listener_->UDPAddr();
  router_->RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace velkor::protocol::vrn::server
