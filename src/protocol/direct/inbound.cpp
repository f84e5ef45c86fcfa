/*
 * Accepts TCP connections and UDP datagrams on one listener and hands them to the router, marked
 * with this inbound's tag, type and destination. Streams go from the listener to NewConnectionEx.
 * Datagrams pass through a NAT service, which gathers them into flows and asks a callback made in
 * New for a flow's context and reply writer; the flow then reaches NewPacketConnectionEx. The
 * inbound owns the listener and the NAT service, and they refer back to it weakly. New wires the
 * parts, Start starts the listener, and Close shuts it and then empties the NAT table.
 */
#include "protocol/direct/inbound.h"

#include "adapter/inbound/weak_handler.h"
#include "common/socket/socket.h"
#include "dns/answer_limit.h"
#include "log/id.h"

namespace velkor::protocol::direct {

using common::metadata::Socksaddr;
namespace network = common::network;

namespace {

// The reply path of one flow: every reply goes to the flow's client from the
// listening socket, whatever address it names.
class DirectPacketWriter final : public network::PacketWriter {
 public:
  DirectPacketWriter(std::shared_ptr<network::PacketWriter> writer, Socksaddr source)
      : writer_(std::move(writer)), source_(std::move(source)) {}
  Error WritePacket(common::buf::BufferPtr buffer, const Socksaddr&) override {
    return writer_->WritePacket(std::move(buffer), source_);
  }

 private:
  const std::shared_ptr<network::PacketWriter> writer_;
  const Socksaddr source_;
};

}  // namespace

// The listener and the NAT table hold these, not the inbound, so that the
// inbound is not kept alive by what it owns.
class Inbound::Handlers final : public adapter::inbound::WeakConnectionHandler<Inbound>,
                                public adapter::PacketHandlerEx,
                                public network::UDPConnectionHandlerEx {
 public:
  using WeakConnectionHandler::WeakConnectionHandler;
  void NewPacketEx(adapter::BufferPtr buffer, const Socksaddr& source) override {
    // lock() holds a strong reference for the whole call, so the inbound cannot be destroyed
    // midway. Once it is gone, the datagram is dropped.
    if (auto in = inbound_.lock()) in->NewPacketEx(std::move(buffer), source);
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn,
                             const Socksaddr& source, const Socksaddr&, network::CloseHandler on_close) override {
    if (auto in = inbound_.lock()) {
      in->NewPacketConnectionEx(ctx, std::move(conn), source, std::move(on_close));
    } else {
      (void)conn->Close();
    }
  }
};

// Leaves listener_ and udp_nat_ null: their callbacks need a weak pointer to this object, which
// exists only once a shared_ptr owns it. New fills them in.
Inbound::Inbound(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router,
                 adapter::LoggerPtr logger, std::string tag)
    : adapter::inbound::Adapter("direct", std::move(tag)),
      ctx_(ctx),
      router_(std::move(router)),
      logger_(std::move(logger)) {}

// Runs after an explicit Close as well, so Close has to bear a second call.
Inbound::~Inbound() { (void)Close(); }

Result<std::shared_ptr<Inbound>> Inbound::New(const runtime::Context& ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              adapter::LoggerPtr logger, std::string tag,
                                              option::DirectInboundOptions options) {
  std::shared_ptr<Inbound> in(new Inbound(ctx, std::move(router), std::move(logger), std::move(tag)));
  auto handlers = std::make_shared<Handlers>(in);
  // The NAT callback captures this and not `in`: the inbound owns the service that stores the
  // callback, so a strong reference would form a cycle.
  std::weak_ptr<Inbound> weak = in;
  // Hijacked DNS on this listener answers within this limit (the hijack
  // reads it from the flow's context); other traffic is not touched.
  auto answer_limit = std::make_shared<dns::AnswerLimit>(options.DNSRateLimit, runtime::ClockFrom(ctx));
  // Zero or a negative value falls back to ten seconds; a positive one is used as given.
  runtime::Duration timeout = options.UDPTimeout.ns > 0 ? runtime::Duration(options.UDPTimeout.ns)
                                                        : runtime::Duration(std::chrono::seconds(10));
  in->udp_nat_ = std::make_unique<common::udpnat2::Service>(
      handlers,
      [weak, answer_limit](const Socksaddr& source, const Socksaddr&, const std::any&) {
        common::udpnat2::Prepared p;
        auto self = weak.lock();
        if (!self) return p;
        p.accept = true;
        // Each flow gets a log ID of its own, while the captured answer_limit is one object that
        // all flows of this listener share.
        p.ctx = dns::WithAnswerLimit(log::ContextWithNewID(self->ctx_), answer_limit);
        // listener_ is read when a flow begins, not when the callback is made, so it does not
        // matter that New assigns it further down.
        p.writer = std::make_shared<DirectPacketWriter>(self->listener_->PacketWriter(), source);
        return p;
      },
      timeout, false);
  listener::Options lo;
  lo.Context = ctx;
  lo.Logger = in->logger_;
  lo.Network = options.Network.Build();
  lo.Listen = static_cast<const option::ListenOptions&>(options);
  // Must follow the copy above, which would overwrite it.
  lo.Listen.UDPFragmentDefault = true;
  lo.ConnectionHandler = handlers;
  lo.PacketHandler = handlers;
  in->listener_ = listener::Listener::New(std::move(lo));
  return in;
}

Error Inbound::Start(adapter::StartStage stage) {
  // Other stages succeed and do nothing, so the listener is not started again as the stages go by.
  if (stage != adapter::StartStateStart) return {};
  if (Error err = listener_->Start()) return err;
  // Comes after the listener's start because it looks at the address actually bound.
  WarnIfOpen();
  return {};
}

// Hijacked DNS answered to any host makes this listener a reflector: a
// wildcard or public address warns once, loopback and private ones do not.
void Inbound::WarnIfOpen() const {
  if (!logger_) return;
  Socksaddr at;
  // Both sockets take the same listen options, so one address is enough; UDP is asked only when
  // TCP is off.
  if (auto tcp = listener_->TCPListener()) {
    at = common::socket::ToSocksaddr(tcp->LocalAddress());
  } else if (auto udp = listener_->UDPConn()) {
    at = udp->LocalAddr();
  } else {
    return;
  }
  common::netip::Addr a = at.Addr.Unmap();
  if (a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast()) return;
  logger_->Warn("listening on ", at.String(),
                ", open to other hosts: anyone who reaches this address gets hijacked DNS answered; listen on "
                "loopback or a private address");
}

Error Inbound::Close() {
  Error err;
  // The listener closes first, so that it does not feed new datagrams into a table already purged.
  // Only its error is returned.
  if (listener_) err = listener_->Close();
  if (udp_nat_) udp_nat_->Purge();
  return err;
}

void Inbound::NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                              adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  metadata.Inbound = Tag();
  metadata.InboundType = Type();
  // The client names no target of its own here, so the address it connected to becomes the
  // destination. The source stays as the listener set it.
  metadata.Destination = metadata.OriginDestination;
  router_->RouteConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::NewPacketEx(adapter::BufferPtr buffer, const Socksaddr& source) {
  // A view into buffer, which this call owns until it returns. NewPacket takes a list of pieces,
  // here a list of one.
  common::io::ConstBytes bytes = buffer->Bytes();
  udp_nat_->NewPacket(std::span<const common::io::ConstBytes>(&bytes, 1), source, listener_->UDPAddr());
}

void Inbound::NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                                    const Socksaddr& source, adapter::CloseHandler on_close) {
  // Unlike a stream, a flow arrives without metadata, so its source is filled in here as well.
  adapter::InboundContext metadata;
  metadata.Inbound = Tag();
  metadata.InboundType = Type();
  metadata.Source = source;
  metadata.Destination = listener_->UDPAddr();
  // Logged before routing, since metadata is moved away below. The logger may be null.
  if (logger_) {
    logger_->InfoContext(ctx, "inbound packet connection from ", source.String(), " to ",
                         metadata.Destination.String());
  }
  router_->RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace velkor::protocol::direct
