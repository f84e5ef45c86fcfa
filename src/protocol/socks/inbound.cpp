/*
 * Serves SOCKS clients: the listener hands each accepted connection to NewConnectionEx, which runs
 * the handshake and then gives the resulting stream or packet connection to the router. Between
 * the two, Stamp writes the inbound's tag, its time limits and the user into the metadata, so both
 * kinds reach the router with the same fields. The loopback guard is decided per connection from
 * the client's source address, before the handshake starts. New must finish its setup before Start
 * opens the listener, since the connection path reads those fields without a lock.
 */
#include "protocol/socks/inbound.h"

#include "adapter/inbound/weak_handler.h"
#include "common/bufio/buffered_reader.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"

namespace velkor::protocol::socks {

namespace ex = common::exceptions;
namespace network = common::network;
using common::metadata::Socksaddr;

namespace {

// The handshake's handler contract over the record-based wrapper.
class UpstreamHandler final : public common::socks::HandlerEx {
 public:
  explicit UpstreamHandler(std::shared_ptr<adapter::UpstreamHandlerAdapterEx> inner) : inner_(std::move(inner)) {}
  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::Conn> conn, const Socksaddr& source,
                       const Socksaddr& destination, network::CloseHandler on_close) override {
    inner_->NewConnectionEx(ctx, std::move(conn), source, destination, std::move(on_close));
  }
  void NewPacketConnectionEx(const runtime::Context& ctx, std::shared_ptr<network::PacketConn> conn,
                             const Socksaddr& source, const Socksaddr& destination,
                             network::CloseHandler on_close) override {
    inner_->NewPacketConnectionEx(ctx, std::move(conn), source, destination, std::move(on_close));
  }

 private:
  const std::shared_ptr<adapter::UpstreamHandlerAdapterEx> inner_;
};

}  // namespace

// Relay sockets through the listener, so they get its bind and socket options.
class Inbound::RelayListener final : public common::socks::PacketListener {
 public:
  explicit RelayListener(std::shared_ptr<listener::Listener> listener) : listener_(std::move(listener)) {}
  Result<std::shared_ptr<network::DatagramConn>> ListenPacket(const common::socks::ListenConfig&,
                                                              const runtime::Context& ctx, std::string_view network,
                                                              std::string_view address) override {
    // The caller's ListenConfig is ignored and an empty Setup is passed, so nothing from the
    // handshake overrides the listener's own options.
    return listener_->ListenPacket(common::socket::Setup{}, ctx, network, common::metadata::ParseSocksaddr(address));
  }

 private:
  const std::shared_ptr<listener::Listener> listener_;
};

// Members are initialised in the order the class declares them, router_ before logger_. The
// UDP-over-stream router can therefore still copy logger before it is moved from.
Inbound::Inbound(std::shared_ptr<adapter::ConnectionRouterEx> router, adapter::LoggerPtr logger, std::string tag,
                 runtime::Duration udp_timeout)
    : adapter::inbound::Adapter("socks", std::move(tag)),
      router_(std::make_shared<common::uot::Router>(std::move(router), logger)),
      logger_(std::move(logger)),
      udp_timeout_(udp_timeout) {}

// There is nobody to report a close error to here, so it is dropped.
Inbound::~Inbound() { (void)Close(); }

std::shared_ptr<Inbound> Inbound::New(const runtime::Context& ctx, std::shared_ptr<adapter::ConnectionRouterEx> router,
                                      adapter::LoggerPtr logger, std::string tag,
                                      option::SocksInboundOptions options) {
  // Zero and negative values mean unset and give the default of 10 seconds; a configured 3 minutes
  // is kept as it is.
  runtime::Duration udp_timeout =
      options.UDPTimeout.ns > 0 ? runtime::Duration(options.UDPTimeout.ns) : kDefaultUDPTimeout;
  // The constructor is private, so make_shared cannot call it. The shared pointer must exist
  // before the connection handler below is built from it.
  std::shared_ptr<Inbound> in(new Inbound(std::move(router), std::move(logger), std::move(tag), udp_timeout));
  in->authenticator_ = common::auth::NewAuthenticator(options.Users);
  in->allow_loopback_ = options.AllowLoopbackDestination;
  in->handshake_options.handshake_timeout = listener::HandshakeTimeout(options);
  in->idle_timeout_ = listener::IdleTimeout(options);
  in->half_close_timeout_ = listener::HalfCloseTimeout(options);
  listener::Options lo;
  lo.Context = ctx;
  lo.Logger = in->logger_;
  lo.Network = {"tcp"};
  // Copies just the listen part of the options; users and the loopback switch stay with the
  // inbound.
  lo.Listen = static_cast<const option::ListenOptions&>(options);
  // The inbound owns the listener and the listener gets this handler. A handler with a strong
  // reference back would form a cycle, and the destructor would not run.
  lo.ConnectionHandler = std::make_shared<adapter::inbound::WeakConnectionHandler<Inbound>>(in);
  in->listener_ = listener::Listener::New(std::move(lo));
  return in;
}

Error Inbound::Start(adapter::StartStage stage) {
  // Start does its work in one stage and reports success for the others, so it can be called for
  // each of them.
  if (stage != adapter::StartStateStart) return {};
  if (Error err = listener_->Start()) return err;
  // Reached only when listening has succeeded, so a failed start returns its error without this
  // warning.
  listener::WarnIfOpenProxy(logger_, *listener_, authenticator_ != nullptr);
  return {};
}

// Works before a listener exists. The destructor calls it again after an explicit Close, so the
// listener may be closed twice.
Error Inbound::Close() { return listener_ ? listener_->Close() : Error(); }

std::string Inbound::Addr() const {
  auto ln = listener_ ? listener_->TCPListener() : nullptr;
  if (!ln) return "";
  return common::socket::ToSocksaddr(ln->LocalAddress()).String();
}

void Inbound::NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                              adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  auto reader = common::bufio::NewBufferedReader(conn);
  // The callbacks hold self, which keeps the inbound alive for as long as they exist.
  std::shared_ptr<Inbound> self = shared_from_this();
  // Runs once the handshake knows the target: a stream goes to NewUserConnection, a UDP
  // association to NewUserPacketConnection.
  UpstreamHandler handler(adapter::NewUpstreamHandlerEx(
      metadata,
      [self](const runtime::Context& c, std::shared_ptr<adapter::Conn> stream, adapter::InboundContext m,
             network::CloseHandler done) { self->NewUserConnection(c, std::move(stream), std::move(m), std::move(done)); },
      [self](const runtime::Context& c, std::shared_ptr<adapter::PacketConn> packet, adapter::InboundContext m,
             network::CloseHandler done) {
        self->NewUserPacketConnection(c, std::move(packet), std::move(m), std::move(done));
      }));
  RelayListener relays(listener_);
  // A copy for this connection. Setting the filter on the shared member would apply it to other
  // clients, also those that may reach loopback.
  common::socks::HandshakeOptions options = handshake_options;
  runtime::Context guarded = ctx;
  if (!listener::MayReachLoopback(metadata.Source, allow_loopback_)) {
    // The text is judged here; the addresses a name resolves to at the dial.
    options.refuse_destination = listener::IsLoopbackDestination;
    // The handshake gets this context instead of ctx, so the refusal travels along to the later
    // dial.
    guarded = listener::WithLoopbackRefused(ctx);
  }
  // on_close is passed without a move because the failure path below still needs it.
  Error err = common::socks::HandleConnectionEx(guarded, conn, *reader, authenticator_, handler, on_close, &relays,
                                                metadata.Source, options);
  if (!err) return;
  (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
  // The connection is already closed at this point, so a missing logger costs only the log line.
  if (!logger_) return;
  // A client that hangs up is logged at debug level and does not use up the throttle. Other
  // failures share 5 lines per 10 seconds: of twenty bad greetings in quick succession five are
  // written, and held carries the number kept back into the next line.
  if (ex::IsClosedOrCanceled(err)) {
    logger_->DebugContext(ctx, "connection closed: ", err);
  } else if (uint64_t held = 0; process_log_.Allow(&held)) {
    logger_->ErrorContext(ctx, ex::Cause(err, "process connection from ", metadata.Source.String()),
                          common::logger::HeldBackNote(held));
  }
}

std::string Inbound::Stamp(const runtime::Context& ctx, adapter::InboundContext& metadata) const {
  metadata.Inbound = Tag();
  metadata.InboundType = Type();
  metadata.UDPTimeout = udp_timeout_;
  metadata.StreamIdleTimeout = idle_timeout_;
  metadata.StreamHalfCloseTimeout = half_close_timeout_;
  auto user = common::auth::UserFromContext(ctx);
  // Without a user name metadata.User is left as it was and the prefix is empty; "alice" gives
  // "[alice] ".
  if (!user || user->empty()) return "";
  metadata.User = *user;
  return "[" + *user + "] ";
}

void Inbound::NewUserConnection(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                                adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  // Must come before the routing call, which takes the metadata away.
  std::string prefix = Stamp(ctx, metadata);
  if (logger_) logger_->InfoContext(ctx, prefix, "inbound connection to ", metadata.Destination.String());
  router_->RouteConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::NewUserPacketConnection(const runtime::Context& ctx, std::shared_ptr<adapter::PacketConn> conn,
                                      adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  std::string prefix = Stamp(ctx, metadata);
  if (logger_) {
    // An association need not have one fixed target, so the address is logged only when it is
    // valid.
    if (metadata.Destination.IsValid()) {
      logger_->InfoContext(ctx, prefix, "inbound packet connection to ", metadata.Destination.String());
    } else {
      logger_->InfoContext(ctx, prefix, "inbound packet connection");
    }
  }
  router_->RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace velkor::protocol::socks
