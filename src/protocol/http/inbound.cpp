/*
 * Serves HTTP proxy clients over TCP, optionally inside TLS, and passes their requests to the
 * router as streams. New prepares the listener and Start opens it; accepted connections reach
 * NewConnectionEx, which does the TLS handshake if configured and then runs the HTTP proxy
 * handshake. That handshake calls back into NewUserConnection, which completes the record and
 * routes the stream. If either handshake fails, NewConnectionEx closes the connection and logs the
 * reason.
 */
#include "protocol/http/inbound.h"

#include "adapter/inbound/weak_handler.h"
#include "common/bufio/buffered_reader.h"
#include "common/exceptions/exceptions.h"
#include "common/network/handshake.h"
#include "common/socket/socket.h"
#include "tls/tls.h"

namespace velkor::protocol::http {

namespace ex = common::exceptions;
namespace network = common::network;

Inbound::Inbound(std::shared_ptr<adapter::ConnectionRouterEx> router, adapter::LoggerPtr logger, std::string tag)
    : adapter::inbound::Adapter("http", std::move(tag)), router_(std::move(router)), logger_(std::move(logger)) {}

Inbound::~Inbound() { (void)Close(); }

Result<std::shared_ptr<Inbound>> Inbound::New(const runtime::Context& ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              adapter::LoggerPtr logger, std::string tag,
                                              option::HTTPInboundOptions options) {
  std::shared_ptr<Inbound> in(new Inbound(std::move(router), std::move(logger), std::move(tag)));
  in->authenticator_ = common::auth::NewAuthenticator(options.Users);
  in->allow_loopback_ = options.AllowLoopbackDestination;
  in->handshake_options.handshake_timeout = listener::HandshakeTimeout(options);
  in->idle_timeout_ = listener::IdleTimeout(options);
  in->half_close_timeout_ = listener::HalfCloseTimeout(options);
  if (options.TLS) {
    auto made = tls::NewSTDServer(ctx, in->logger_, *options.TLS);
    if (!made.Ok()) return made.Err();
    in->tls_config_ = made.Value();
  }
  listener::Options lo;
  lo.Context = ctx;
  lo.Logger = in->logger_;
  lo.Network = {"tcp"};
  lo.Listen = static_cast<const option::ListenOptions&>(options);
  // A strong reference would form a ring from inbound to listener to handler and back, and the
  // destructor that calls Close would not run.
  lo.ConnectionHandler = std::make_shared<adapter::inbound::WeakConnectionHandler<Inbound>>(in);
  in->listener_ = listener::Listener::New(std::move(lo));
  return in;
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  // TLS starts before the listener opens, so the first accepted connection can already use it.
  if (tls_config_) {
    if (Error err = tls_config_->Start()) return ex::Cause(err, "create TLS config");
  }
  if (Error err = listener_->Start()) return err;
  listener::WarnIfOpenProxy(logger_, *listener_, authenticator_ != nullptr);
  return {};
}

// The destructor runs this too, even when New gave up on bad TLS options before making a listener,
// hence the null checks. A failure of the listener doesn't skip the TLS part; if both fail, the
// TLS error is returned.
Error Inbound::Close() {
  Error err;
  if (listener_) {
    if (Error e = listener_->Close()) err = e;
  }
  if (tls_config_) {
    if (Error e = tls_config_->Close()) err = e;
  }
  return err;
}

std::string Inbound::Addr() const {
  auto ln = listener_ ? listener_->TCPListener() : nullptr;
  if (!ln) return "";
  return common::socket::ToSocksaddr(ln->LocalAddress()).String();
}

void Inbound::NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                              adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  if (tls_config_) {
    // The TLS handshake has the same time limit as the first request.
    const bool limited = handshake_options.handshake_timeout > runtime::Duration{};
    // The limit is a fixed point in time on the raw connection. It is lifted right after the
    // handshake, or it would later cut off a long transfer. A zero timeout sets no deadline.
    if (limited) (void)conn->SetDeadline(runtime::SystemClock().Now() + handshake_options.handshake_timeout);
    auto tls_conn = tls::ServerHandshake(ctx, conn, *tls_config_);
    if (limited) (void)conn->SetDeadline(network::kNoDeadline);
    if (!tls_conn.Ok()) {
      (void)network::CloseOnHandshakeFailure(conn.get(), on_close, tls_conn.Err());
      // process_log_ decides whether this failure may be logged, and held feeds the note added to
      // the line. Without a logger it isn't asked.
      if (uint64_t held = 0; logger_ && process_log_.Allow(&held)) {
        logger_->ErrorContext(
            ctx, ex::Cause(tls_conn.Err(), "process connection from ", metadata.Source.String(), ": TLS handshake"),
            common::logger::HeldBackNote(held));
      }
      return;
    }
    conn = tls_conn.Value();
  }
  auto reader = common::bufio::NewBufferedReader(conn);
  // The listener's handler holds the inbound weakly, so this reference keeps it alive while a
  // stream may still be handed over.
  std::shared_ptr<Inbound> self = shared_from_this();
  auto handler = adapter::NewUpstreamHandlerEx(
      metadata,
      [self](const runtime::Context& c, std::shared_ptr<adapter::Conn> stream, adapter::InboundContext m,
             network::CloseHandler done) { self->NewUserConnection(c, std::move(stream), std::move(m), std::move(done)); },
      // The HTTP handshake hands over streams only.
      [](const runtime::Context&, std::shared_ptr<adapter::PacketConn> packet, adapter::InboundContext,
         network::CloseHandler done) {
        (void)packet->Close();
        if (done) done(Error());
      });
  // A copy for this connection: refuse_destination depends on the client's source and must not
  // spill into handshake_options, which connections share.
  common::httpproxy::HandshakeOptions options = handshake_options;
  runtime::Context guarded = ctx;
  if (!listener::MayReachLoopback(metadata.Source, allow_loopback_)) {
    // The text is judged here; the addresses a name resolves to at the dial.
    options.refuse_destination = listener::IsLoopbackDestination;
    guarded = listener::WithLoopbackRefused(ctx);
  }
  Error err = common::httpproxy::HandleConnectionEx(guarded, conn, *reader, authenticator_, handler, metadata.Source,
                                                    on_close, options);
  if (!err) return;
  (void)network::CloseOnHandshakeFailure(conn.get(), on_close, err);
  if (!logger_) return;
  // A client that simply leaves is ordinary: it is logged at debug level and doesn't use up the
  // error lines that process_log_ allows.
  if (ex::IsClosedOrCanceled(err)) {
    logger_->DebugContext(ctx, "connection closed: ", err);
  } else if (uint64_t held = 0; process_log_.Allow(&held)) {
    logger_->ErrorContext(ctx, ex::Cause(err, "process connection from ", metadata.Source.String()),
                          common::logger::HeldBackNote(held));
  }
}

void Inbound::NewUserConnection(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                                adapter::InboundContext metadata, adapter::CloseHandler on_close) {
  metadata.Inbound = Tag();
  metadata.InboundType = Type();
  metadata.StreamIdleTimeout = idle_timeout_;
  metadata.StreamHalfCloseTimeout = half_close_timeout_;
  // A missing user and an empty name count alike: User is left as it was and the log line has no
  // bracketed name.
  auto user = common::auth::UserFromContext(ctx);
  if (user && !user->empty()) {
    metadata.User = *user;
    if (logger_) logger_->InfoContext(ctx, "[", *user, "] inbound connection to ", metadata.Destination.String());
  } else if (logger_) {
    logger_->InfoContext(ctx, "inbound connection to ", metadata.Destination.String());
  }
  router_->RouteConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace velkor::protocol::http
