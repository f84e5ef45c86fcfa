/*
 * Carries DNS queries over TLS connections that are reused from one query to the next. Exchange
 * takes an idle connection or dials and handshakes a new one; ExchangeOn then runs the query on it
 * and decides whether it is closed or returned to the pool. Both hold access_ only while they
 * touch the deque, so no network wait happens under it. NewTLS assembles the transport from
 * options, with NewClientConfig supplying the TLS settings.
 */
#include "dns/transport/tls.h"

#include "common/exceptions/exceptions.h"
#include "tls/tls.h"

namespace velkor::dns::transport {

namespace exceptions = common::exceptions;

// Has no lock of its own: query_id may be changed without access_ because a connection in use is
// absent from the pool.
struct TLSTransport::PooledConn {
  std::shared_ptr<common::tls::Conn> conn;
  uint16_t query_id = 0;  // the last ID used on this connection
};

TLSTransport::TLSTransport(adapter::LoggerPtr logger, TransportAdapter adapter,
                           std::shared_ptr<common::network::Dialer> dialer, common::metadata::Socksaddr server,
                           std::shared_ptr<common::tls::Config> config)
    : logger_(std::move(logger)),
      adapter_(std::move(adapter)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      config_(std::move(config)) {}

TLSTransport::~TLSTransport() { (void)Close(); }

Error TLSTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return InitializeDetour(*dialer_);
}

Error TLSTransport::Close() {
  std::deque<std::shared_ptr<PooledConn>> idle;
  {
    std::lock_guard lock(access_);
    // Swapping empties the pool under the lock and leaves the closing for after it, so other
    // exchanges need not wait on network teardown.
    idle.swap(connections_);
  }
  for (const auto& c : idle) (void)c->conn->Close();
  return {};
}

size_t TLSTransport::Idle() {
  std::lock_guard lock(access_);
  return connections_.size();
}

Result<Msg> TLSTransport::ExchangeOn(const runtime::Context& ctx, const std::shared_ptr<PooledConn>& pooled,
                                     const Msg& message, bool* mismatch) {
  auto conn = pooled->conn;
  (void)conn->SetDeadline(ctx.Deadline().value_or(common::network::kNoDeadline));
  // Cancellation closes the connection, which ends a blocked read or write.
  auto stop = runtime::AfterFunc(ctx, [conn] { (void)conn->Close(); });
  // Counts per connection, not from message's own ID: a fresh connection sends 1, then 2, and
  // 65535 wraps to 0. The returned answer carries this ID.
  uint16_t id = ++pooled->query_id;
  Result<Msg> result = [&]() -> Result<Msg> {
    if (Error err = WriteMessage(*conn, id, message)) return exceptions::Cause(err, "write request");
    auto answer = ReadMessage(*conn);
    if (!answer.Ok()) return exceptions::Cause(answer.Err(), "read response");
    if (!Answers(*answer, id, message)) {
      *mismatch = true;
      return exceptions::New("read response: answer does not match the query");
    }
    return answer;
  }();
  // A false result means the cancellation callback was not held back, so the connection may be
  // closed at any moment. It must not be pooled, even if the answer arrived intact.
  bool stopped = stop();
  if (!result.Ok() || !stopped) {
    (void)conn->Close();
    // The read or write error here may only reflect the callback's close, so the context's error
    // is reported instead.
    if (!result.Ok() && !stopped && ctx.Err()) return exceptions::Cause(ctx.Err(), "read response");
    return result;
  }
  (void)conn->SetDeadline(common::network::kNoDeadline);
  std::lock_guard lock(access_);
  // Reuse rotates: with A and B idle, a query takes A and leaves the order B, A.
  connections_.push_back(pooled);
  return result;
}

Result<Msg> TLSTransport::Exchange(const runtime::Context& ctx, const Msg& message) {
  std::shared_ptr<PooledConn> pooled;
  {
    std::lock_guard lock(access_);
    if (!connections_.empty()) {
      pooled = std::move(connections_.front());
      connections_.pop_front();
    }
  }
  if (pooled) {
    bool mismatch = false;
    auto answer = ExchangeOn(ctx, pooled, message, &mismatch);
    // A connection the server closed while idle is replaced; a wrong answer
    // or the caller's own deadline is not a reason to ask again.
    if (answer.Ok() || mismatch || ctx.Err()) return answer;
  }
  auto tcp = dialer_->DialContext(ctx, "tcp", server_);
  if (!tcp.Ok()) return tcp.Err();
  auto conn = tls::ClientHandshake(ctx, *tcp, *config_);
  if (!conn.Ok()) {
    (void)(*tcp)->Close();
    return conn.Err();
  }
  auto fresh = std::make_shared<PooledConn>();
  fresh->conn = std::move(conn).Value();
  bool mismatch = false;
  // A failure here is final, since there is no further connection to fall back on.
  return ExchangeOn(ctx, fresh, message, &mismatch);
}

Result<std::shared_ptr<common::tls::Config>> NewClientConfig(const runtime::Context& ctx,
                                                             const option::RemoteTLSDNSServerOptions& options) {
  option::OutboundTLSOptions record = options.TLS ? *options.TLS : option::OutboundTLSOptions{};
  // Set on the local copy, so TLS stays on even if the options omit the record or disable it.
  record.Enabled = true;
  return tls::NewSTDClient(ctx, options.Server, record);
}

Result<std::shared_ptr<adapter::DNSTransport>> NewTLS(const runtime::Context& ctx, adapter::LoggerPtr logger,
                                                      std::string tag, option::RemoteTLSDNSServerOptions options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.Ok()) return dialer.Err();
  auto config = NewClientConfig(ctx, options);
  if (!config.Ok()) return config.Err();
  auto server = ServerAddress(options, 853);
  if (!server.Ok()) return server.Err();
  return std::shared_ptr<adapter::DNSTransport>(std::make_shared<TLSTransport>(
      std::move(logger), NewTransportAdapterWithRemoteOptions("tls", std::move(tag), options),
      std::move(dialer).Value(), std::move(server).Value(), std::move(config).Value()));
}

}  // namespace velkor::dns::transport
