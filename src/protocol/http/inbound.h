// The HTTP inbound: a local HTTP forward proxy, optionally inside TLS. Each
// accepted connection runs the proxy handshake with the configured users;
// every stream it produces (CONNECT tunnel, upgrade, forwarded request) goes
// to the router with the connection's metadata.
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/registry.h"
#include "common/auth/auth.h"
#include "common/httpproxy/handshake.h"
#include "listener/listener.h"
#include "common/logger/throttle.h"
#include "common/tls/tls.h"
#include "option/inbound.h"

namespace velkor::protocol::http {

class Inbound final : public adapter::inbound::Adapter, public std::enable_shared_from_this<Inbound> {
 public:
  // Fails only when the TLS options cannot be turned into a configuration.
  static Result<std::shared_ptr<Inbound>> New(const runtime::Context& ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              adapter::LoggerPtr logger, std::string tag,
                                              option::HTTPInboundOptions options);
  ~Inbound() override;

  Error Start(adapter::StartStage stage) override;
  // The listener, then the TLS configuration; the last error is returned.
  Error Close() override;
  // The listening TCP address; empty while not listening.
  std::string Addr() const;

  void NewConnectionEx(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                       adapter::InboundContext metadata, adapter::CloseHandler on_close);

  // Time limits of the handshake (tests shorten them); the destination
  // filter is set per connection.
  common::httpproxy::HandshakeOptions handshake_options;

 private:
  Inbound(std::shared_ptr<adapter::ConnectionRouterEx> router, adapter::LoggerPtr logger, std::string tag);
  void NewUserConnection(const runtime::Context& ctx, std::shared_ptr<adapter::Conn> conn,
                         adapter::InboundContext metadata, adapter::CloseHandler on_close);

  const std::shared_ptr<adapter::ConnectionRouterEx> router_;
  const adapter::LoggerPtr logger_;
  runtime::Duration idle_timeout_{}, half_close_timeout_{};
  bool allow_loopback_ = false;
  // Lines a client's failed handshake makes: anyone who can connect makes them.
  common::logger::Throttle process_log_{std::chrono::seconds(10), nullptr, 5};
  std::shared_ptr<listener::Listener> listener_;
  std::shared_ptr<common::auth::Authenticator> authenticator_;
  std::shared_ptr<common::tls::ServerConfig> tls_config_;
};

}  // namespace velkor::protocol::http
